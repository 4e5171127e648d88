// The default theme's templates, rendered over a vault with nested
// folders, tags and hostile names: every page passes tidy and opens in
// headless chromium without console errors, uncaught exceptions or a
// trap call; the reading pages show something in their main area.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/html/html.hpp"
#include "base/proc/proc.hpp"
#include "engine/context.hpp"
#include "engine/render.hpp"
#include "engine/sidebar.hpp"
#include "engine/site_texts.hpp"
#include "fixture.hpp"
#include "support/browser.hpp"
#include "support/search_twins.hpp"
#include "support/static_server.hpp"
#include "template/builtin_themes.hpp"

namespace skav::testing {
namespace {

namespace fs = std::filesystem;
using namespace engine;

// Starts by closing a quoted attribute and its tag, so that text put unescaped into an attribute
// would become a live image element whose failed load calls alert.
const char* const kHostile = "\"><img src=x onerror=alert(1)>";

// The number in each alert tells the sources apart: 1 is the shared file name, 2 and 4 are tags, 3
// is a front matter title and 5 is another file name. build_all goes on with 6 to 8, so a new case
// should take a number of its own.
void hostile_vault(const Vault& v) {
  // Home links to a page at the top level, to one in a folder and to one that does not exist.
  v.write("Home.md", "# Home\n\nSee [[Plan]], [[notes/Idea]] and [[Missing]].\n");
  // build_all and the page history test rely on this note having the slug "plan", so renaming it
  // means changing them too.
  v.write("Plan.md", "---\ntags: [work, \"<script>alert(2)</script>\"]\n---\n# Plan\n\nBack to [[Home]].\n");
  // The title tries to close the title element and then open a script. page_of reads it from the
  // front matter as the page's description, while the page's own title stays the file's name.
  v.write("notes/Idea.md",
          "---\ntitle: \"</title><script>alert(3)</script>\"\ntags: [work, ideas]\n---\nAn idea. [[Plan]]\n");
  // Gives the folder page for notes/deep something to list, under a name with a space and
  // non-ASCII letters.
  v.write("notes/deep/Über Café.md", "---\ntags: [\"javascript:alert(4)\"]\n---\n[[Home]]\n");
  v.write(std::string(kHostile) + ".md", "[[Home]]\n");
  v.write("javascript:alert(5).md", "x\n");
  v.write("it's \"quoted\" & <odd>.md", "[[Plan]]\n");
}

// Creates the parent folders first, since a file stream does not. An existing file is replaced,
// which is how a test puts a real stylesheet over an empty one. The stream is a temporary, so the
// file is closed before the function returns.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Built {
  std::string path;  // relative to the site root
  // Marks a reading page: open_pages then also checks the ink in its main area and the links in
  // its sidebar tree.
  bool main_area = false;
};

// The pages a static build and the server would produce, written the way
// the build lays them out, with stand-ins for the static files others make.
class Site {
 public:
  // The vault is loaded in the initialiser list, before the body writes anything into _site below
  // the vault's own root, so the index is made without the generated files.
  explicit Site(const Vault& v) : li_(load_index(v)), env_(default_theme_env()), r_(*env_, "default") {
    root_ = fs::path(v.root()) / "_site";
    // The vault's name carries markup characters too, so the places where a theme prints it are
    // tested along with the page names.
    site_ = context::build_site_context(*li_.index, "vault <&> \"name\"");
    // Must be set before the SiteValue below is made, as the value is made from site_ with its
    // history.
    site_.history = json::Value::Object{
        {"snapshot_count", 2}, {"newest", "2024-03-05T07:08:09Z"}, {"oldest", "2024-01-01T00:00:00Z"}};
    // Held by pointer because it can only be made once site_ has been filled in, which happens in
    // this body and not in the initialiser list.
    value_ = std::make_unique<engine::SiteValue>(site_);
    // Empty files are enough for assets whose effect these tests do not look at. If a page asked
    // for one that did not exist, the failed request could show up as a console error and fail the
    // page.
    for (const char* f :
         {"theme.css", "search-terms.js", "search-palette.js", "spa.js", "graph-boot.js", "page-bridge.js",
          "index-toolbar.js", "backlinks-group.js", "comments-panel.js", "vendor/sigma/graphology.min.js",
          "vendor/sigma/graphology-layout-forceatlas2.min.js", "vendor/sigma/sigma.min.js"})
      write_file(root_ / "_static" / f, "");
    // The editor page imports the real editor bundle.
    write_file(root_ / "_static/vendor/codemirror/codemirror.min.js",
               templating::builtin_text("default/static/vendor/codemirror/codemirror.min.js").value_or(""));
    // The real layout layer, which keeps the docked widget out of the page's flow,
    // and the script that fills the sidebar's folder tree.
    write_file(root_ / "_static/shell.css", templating::builtin_text("default/static/shell.css").value_or(""));
    // As with the other built-in files here, text that cannot be found becomes an empty file, so
    // the trouble would show up in the pages and not at this point.
    write_file(root_ / "_static/content.css", templating::builtin_text("default/static/content.css").value_or(""));
    write_file(root_ / "_static/layout.js", templating::builtin_text("default/static/layout.js").value_or(""));
    write_file(root_ / "_static/sidebar-loader.js",
               templating::builtin_text("default/static/sidebar-loader.js").value_or(""));
    // Has to be the real script: the page history test checks the entries and the diff that it
    // draws.
    write_file(root_ / "_static/page-history.js",
               templating::builtin_text("default/static/page-history.js").value_or(""));
    // Written from the same tree the pages are rendered with. open_pages counts the links that
    // come of it and compares them with the files in the index.
    write_file(root_ / std::string(context::kSidebarTreeFile), context::sidebar_tree_script(site_.sidebar_tree));
    write_file(root_ / "pages.json", engine::pages_json(site_));
    // The search data is derived from the same page list as pages.json, so the two agree on which
    // pages exist.
    write_file(root_ / "_search/meta.js", testing::search_meta_twin(engine::pages_json(site_)));
    write_file(root_ / "_search/0.js", testing::search_shard_twin());
    write_file(root_ / "search-index.json", "{}");
    write_file(root_ / "graph-index.json", "{}");
  }

  // The accessors hand out references into this object, so what a test takes from them must not
  // outlive the Site.
  const engine::Renderer& renderer() const { return r_; }
  const engine::SiteValue& site() const { return *value_; }
  const VaultIndex& index() const { return *li_.index; }
  const fs::path& root() const { return root_; }
  const std::string& vault_root() const { return li_.vault->root; }

  // A failed render fails the test but returns from this function alone: the page is neither
  // written nor listed, and build_all carries on with the next one. The listed path is relative,
  // so it can be joined to the root folder or to a server's address.
  void add(const std::string& rel, const engine::RenderResult<std::string>& html, bool main_area = false) {
    ASSERT_TRUE(html) << rel << ": " << html.error().display();
    write_file(root_ / rel, *html);
    built_.push_back({rel, main_area});
  }
  const std::vector<Built>& built() const { return built_; }

 private:
  // The order of these members matters. They are initialised as declared, and the renderer is
  // constructed from *env_, so env_ has to come before r_. The later members are filled in by the
  // constructor's body.
  LoadedIndex li_;
  std::unique_ptr<templating::Environment> env_;
  engine::Renderer r_;
  fs::path root_;
  context::SiteContext site_;
  std::unique_ptr<engine::SiteValue> value_;
  std::vector<Built> built_;
};

// Makes the page context the way a caller of the engine would, from the index and the file's text.
// The file must come from this site's index, because its slug is looked up there and used without
// a check.
context::PageContext page_of(const Site& s, const types::ParsedFile& f, std::string_view mode) {
  const std::string slug = *s.index().slug_of(f.page_name);
  // The parsed file's path is relative to the vault, so the root goes in front. The text is read
  // again from disk, byte for byte, front matter included.
  std::ifstream in(s.vault_root() + "/" + f.path, std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), {}};
  // The Markdown renderer is not part of this module: the body stands in
  // as escaped text.
  context::PageContext p =
      context::build_page_context(s.index(), {.title = f.page_name,
                                              .slug = slug,
                                              .content_html = "<p>" + html::html_escape(raw) + "</p>",
                                              .content_raw = raw,
                                              .describe = [](std::string_view, const json::Value& fm) {
                                                const json::Value* t = fm.find("title");
                                                return t && t->is_string() ? t->as_string() : std::string();
                                              }});
  // Only a served page carries its escaped source; in a build the field is left as
  // build_page_context made it.
  if (mode == "serve") p.raw_escaped = html::html_escape(raw);
  return p;
}

// Renders every kind of page once or more and records it through Site::add. Pages for the server
// go under _serve/, and that prefix is what open_pages and the tests' filters go by, so a new
// server page belongs there too.
void build_all(Site& s) {
  const auto& r = s.renderer();
  const auto& sv = s.site();
  s.add("index.html", engine::render_index(r, sv, "build"), true);
  for (const types::ParsedFile& f : s.index().files()) {
    const context::PageContext p = page_of(s, f, "build");
    // A page lies in a folder named after its slug, which is what its relative links count on:
    // plan/index.html is one level down and its root path is "../". Only "plan" is checked as a
    // reading page; the rest are opened without the ink and tree checks.
    s.add(p.slug + "/index.html", engine::render_page(r, sv, p, "build"), p.slug == "plan");
  }
  // The folder page sits beside the folders of the pages below it, one level for each part of
  // "notes/deep".
  s.add("notes/deep/index.html",
        engine::render_folder(r, sv, context::build_folder_context(s.index(), "notes/deep", "deep"), "build"), true);
  s.add("help/index.html", engine::render_help(r, sv, "build"));
  s.add("tag-cloud/index.html",
        engine::render_tag_cloud(r, sv, context::build_tag_index(s.index(), s.vault_root()), "build"));
  s.add("_graph.html", engine::render_vault_graph(r, sv, "build"), true);
  // One change points to a page that exists, under a hostile title; the other is a removal whose
  // slug has no page in the vault.
  json::Value changes = json::Value::Array{json::Value::Object{{"change_kind", "added"},
                                                               {"page_title", kHostile},
                                                               {"page_slug", "plan"},
                                                               {"changed_at", "2024-03-05T07:08:09Z"}},
                                           json::Value::Object{{"change_kind", "removed"},
                                                               {"page_title", "<b>gone</b>"},
                                                               {"page_slug", "gone"},
                                                               {"changed_at", "2024-03-04T07:08:09Z"}}};
  s.add("_history.html", engine::render_vault_history(r, sv, changes, {3, 5, 4, 9}, "build"));
  // A page's evolution with one recent change, whose delta has one added link and three empty
  // lists, so the template meets filled and empty lists in a single render.
  const json::Value evolution = json::Value::Object{
      {"created_at", "2024-01-01T00:00:00Z"},
      {"last_changed", "2024-03-05T07:08:09Z"},
      {"stable_days", 12},
      {"recent_changes", json::Value::Array{json::Value::Object{
                             {"change_id", "zzkk"},
                             {"timestamp", "2024-03-05T07:08:09Z"},
                             {"author_name", kHostile},
                             {"co_authors", json::Value::Array{}},
                             {"link_count", 2},
                             {"backlink_count", 1},
                             {"delta", json::Value::Object{{"appeared", false},
                                                           {"disappeared", false},
                                                           {"content_modified", true},
                                                           {"links_added", json::Value::Array{"x"}},
                                                           {"links_removed", json::Value::Array{}},
                                                           {"backlinks_added", json::Value::Array{}},
                                                           {"backlinks_removed", json::Value::Array{}}}}}}}};
  const std::vector<context::Breadcrumb> crumbs = context::breadcrumbs("plan");
  // Raw JSON text whose summary holds a real closing script tag. The render must escape it while
  // placing it in the page, or the script element that carries the list would end there and the
  // rest would be read as markup.
  const std::string commits =
      R"([{"commit_id":"abc1234","full_oid":"abc1234def","author":"<img src=x onerror=alert(6)>","timestamp":1700000000,"summary":"</script><script>alert(7)</script>"}])";
  // Lies beside plan/index.html, so the root path of the page itself, "../", holds for its history
  // as well.
  s.add("plan/_history.html", engine::render_page_history(r, sv,
                                                          {.page_title = "Plan",
                                                           .page_slug = "plan",
                                                           .breadcrumbs = crumbs,
                                                           .history_json = commits,
                                                           .page_history = evolution},
                                                          "build"));
  // What only the server renders.
  for (const types::ParsedFile& f : s.index().files()) {
    // One served page is enough here, since the loop above has rendered each file in build mode.
    if (f.page_name != "Plan") continue;
    s.add("_serve/page.html", engine::render_page(r, sv, page_of(s, f, "serve"), "serve"));
  }
  // A page that has no file yet: it has a title and a slug but no content. Its source is set to
  // empty text, as page_of would set it for a served file with nothing in it.
  context::PageContext fresh = context::build_page_context(s.index(), {.title = "Missing", .slug = "notes/missing"});
  fresh.raw_escaped = "";
  s.add("_serve/new.html", engine::render_page(r, sv, fresh, "serve"));
  const std::vector<context::Breadcrumb> idea_crumbs = context::breadcrumbs("notes/idea");
  s.add(
      "_serve/editor.html",
      engine::render_editor(
          r, sv,
          {.page_title = "Idea",
           .page_slug = "notes/idea",
           .breadcrumbs = idea_crumbs,
           .editor_json =
               R"({"slug":"notes/idea","ticket":"t","content":"\u003c/script>\u003cscript>alert(8)\u003c/script>","user_name":"a","csrf_token":"c"})"}));
  // The pages from here on are rendered without the site value: they get a vault name and their
  // own data. Here the vault name itself is the hostile text.
  s.add("_serve/login.html", engine::render_login(r, kHostile));
  s.add("_serve/passkey.html", engine::render_passkey_register(r, "v", kHostile));
  // The same words, in the same order, as the mnemonic below, which is given once as a line and
  // once as a list.
  const std::vector<std::string> words{"abandon", "ability", "able"};
  s.add("_serve/recovery.html", engine::render_recovery_show(r, "v",
                                                             {.mnemonic = "abandon ability able",
                                                              .words = words,
                                                              .continue_url = "/",
                                                              .user_id = kHostile,
                                                              .recovery_pubkey = "k",
                                                              .csrf_token = "c"}));
  s.add("_serve/accept.html",
        engine::render_invite_accept(
            r, "v", {.token = kHostile, .inviter = "<b>x</b>", .role = "editor", .pages = "projects/**"}));
  // One open invitation without a page scope. The revocation test counts on it being the sole row
  // that the page comes with.
  s.add("_serve/invite.html", engine::render_admin_invite(r, "v", "c",
                                                          json::Value::Array{
                                                              json::Value::Object{{"nonce", "n1"},
                                                                                  {"role", "reader"},
                                                                                  {"pages", nullptr},
                                                                                  {"expires_display", "tomorrow"},
                                                                                  {"revoked", false}}}));
  // An owner with a null scope and an editor with a pattern, so both forms of the scope are
  // rendered, the second beside a hostile name.
  s.add("_serve/permissions.html",
        engine::render_admin_permissions(
            r, "v", "c",
            json::Value::Array{
                json::Value::Object{
                    {"id", "u1"}, {"name", "Owner"}, {"owner", true}, {"role", "admin"}, {"scope", nullptr}},
                json::Value::Object{
                    {"id", "u2"}, {"name", kHostile}, {"owner", false}, {"role", "editor"}, {"scope", "a/**"}}},
            "(given (role \"u2\" editor))"));
  // Stands for three lists of the dashboard at once, which covers their empty state, while the
  // recent edits have an entry.
  const json::Value empty_list = json::Value::Array{};
  const json::Value edits = json::Value::Array{
      json::Value::Object{{"summary", kHostile}, {"author", "a"}, {"time", "now"}, {"file_count", 1}}};
  s.add("_serve/dashboard.html", engine::render_dashboard(r, "v",
                                                          {.csrf_token = "c",
                                                           .user_name = "ada",
                                                           .user_id = "u1",
                                                           .role = "admin",
                                                           .is_admin = true,
                                                           .recent_edits = edits,
                                                           .accessible_pages = empty_list,
                                                           .page_count = 0,
                                                           .pending_invites = empty_list,
                                                           .access_requests = empty_list,
                                                           .active_sessions = 1,
                                                           .passkey_count = 2}));
}

TEST(DefaultTheme, EveryPagePassesTidy) {
  SKAV_REQUIRE_TIDY();
  Vault v;
  hostile_vault(v);
  Site s(v);
  build_all(s);
  // Keeps the loop below from passing on too short a list. Seventeen pages are added by name and
  // seven come from the vault's notes, 24 in all when every note is indexed and every render
  // succeeds.
  ASSERT_GT(s.built().size(), 20u);
  for (const Built& b : s.built()) EXPECT_EQ(skav::testing::html_errors((s.root() / b.path).string()), "") << b.path;
}

TEST(DefaultTheme, HostileNamesStayText) {
  Vault v;
  hostile_vault(v);
  Site s(v);
  build_all(s);
  for (const Built& b : s.built()) {
    std::ifstream in(s.root() / b.path, std::ios::binary);
    const std::string html{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(html.find("<img src=x"), std::string::npos) << b.path;
    EXPECT_EQ(html.find("<script>alert"), std::string::npos) << b.path;
    EXPECT_EQ(html.find("href=\"javascript:"), std::string::npos) << b.path;
  }
}

// Pixels of the main element's box that differ from the page background.
long main_area_ink(const std::string& png, const json::Value& rect) {
  // Reads one number of the box reported by the browser. An absent or non-numeric member gives 0,
  // and fractions are cut off.
  auto num = [&](const char* k) {
    const json::Value* v = rect.find(k);
    return v && v->is_number() ? static_cast<long>(v->to_double()) : 0L;
  };
  proc::Command c("/usr/bin/python3");
  // The script crops the screenshot to the box, clipped at the image's edges, and takes the
  // commonest colour in it as the background. In a box of 5000 pixels where 4700 share one colour,
  // the answer is 300. A box without pixels to count gives 0.
  c.args({"-c",
          "import sys,collections\nfrom PIL import Image\n"
          "im=Image.open(sys.argv[1]).convert('RGB')\n"
          "x,y,w,h=(int(a) for a in sys.argv[2:6])\n"
          "box=im.crop((max(x,0),max(y,0),min(x+w,im.width),min(y+h,im.height)))\n"
          "counts=collections.Counter(box.getdata())\n"
          "bg=counts.most_common(1)[0][0] if counts else None\n"
          "print(sum(n for c,n in counts.items() if c!=bg))\n",
          png, std::to_string(num("x")), std::to_string(num("y")), std::to_string(num("width")),
          std::to_string(num("height"))});
  auto out = c.run();
  // A run that fails, for instance because Pillow is not installed, gives -1. That is below the
  // caller's threshold, so it fails the check and cannot pass for a drawn page.
  if (!out || !out->status.success()) return -1;
  return std::atol(out->out.c_str());
}

// Opens the built pages that `pick` chooses: pages of the server, and the
// page history (whose script asks the history API on load), through a
// loopback server; the others as files. Reading pages must show ink in
// their main area and the whole shared tree in their sidebar.
void open_pages(Site& s, const std::function<bool(const Built&)>& pick) {
  // The page history's script asks for this path. A plain file under the site root is enough for a
  // static server to answer it, and the three lines give one added, one removed and one unchanged
  // line.
  write_file(s.root() / "api/history/file-diff", R"({"diff":"+added\n-removed\n same"})");
  auto server = serve_dir(s.root());
  ASSERT_TRUE(server);
  // Runs in step with targets, and the browser's reports are matched to it by position. The
  // pointers lead into the site's own list, so no page may be added while they are in use.
  std::vector<const Built*> chosen;
  std::vector<std::string> targets;
  for (const Built& b : s.built()) {
    if (!pick(b)) continue;
    chosen.push_back(&b);
    // The suffix matches the histories of single pages and of the whole vault. The remaining pages
    // get a plain file path, so they have to work without a server.
    const bool http = b.path.starts_with("_serve/") || b.path.ends_with("_history.html");
    targets.push_back(http ? server->base + b.path : (s.root() / b.path).string());
  }
  // A filter that picks nothing would otherwise let the test pass without opening a page.
  ASSERT_FALSE(targets.empty());
  const fs::path shots = s.root() / "_shots";
  fs::create_directories(shots);
  const auto reports = open_in_browser(
      targets, {.eval = "(function(){var m=document.querySelector('main');var r=m.getBoundingClientRect();"
                        "return {x:r.x,y:r.y,width:r.width,height:r.height,"
                        "tree:document.querySelectorAll('#skav-sidebar-tree a').length};})()",
                .screenshot_dir = shots.string(),
                .wait_ms = 300});
  // Must hold before the loop, which uses the position of a report to find its page.
  ASSERT_EQ(reports.size(), targets.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& rep = reports[i];
    const Built& b = *chosen[i];
    // The live editor's socket has no server here: its connection errors
    // reach the console (tests/theme_browser runs it against a stand-in).
    if (b.path != "_serve/editor.html") {
      // The message after << is evaluated only when the check fails, so front() is not called on
      // an empty list. The checks below lean on the same rule.
      EXPECT_TRUE(rep.console_errors.empty()) << b.path << ": " << rep.console_errors.front();
    }
    EXPECT_TRUE(rep.page_errors.empty()) << b.path << ": " << rep.page_errors.front();
    EXPECT_TRUE(rep.executed.empty()) << b.path << ": " << rep.executed.front();
    EXPECT_TRUE(rep.blocked.empty()) << b.path;
    if (!b.main_area) continue;
    // Screenshots are numbered by position among the opened pages, not among the built ones. More
    // than 200 pixels must differ from the background, so a blank area or the -1 of a failed count
    // does not pass.
    EXPECT_GT(main_area_ink((shots / ("page-" + std::to_string(i) + ".png")).string(), rep.eval), 200) << b.path;
    const json::Value* tree = rep.eval.find("tree");
    ASSERT_TRUE(tree && tree->is_number()) << b.path;
    // The tree has one link for each file of the vault, whichever page it is shown on. The script
    // fills it in the browser, so this also shows that the loader and the tree file fit together.
    EXPECT_EQ(static_cast<std::size_t>(tree->to_double()), s.index().files().size()) << b.path;
  }
}

TEST(DefaultTheme, ReadingPagesOpenCleanlyAndShowTheirMainArea) {
  SKAV_REQUIRE_BROWSER();
  Vault v;
  hostile_vault(v);
  Site s(v);
  build_all(s);
  // Together with the filters of the two tests below for special and server pages, this splits the
  // built list in three: no page marked as a reading page lies under _serve/, so each page is
  // opened by exactly one of them.
  open_pages(s, [](const Built& b) { return b.main_area; });
}

TEST(DefaultTheme, SpecialPagesOpenCleanly) {
  SKAV_REQUIRE_BROWSER();
  Vault v;
  hostile_vault(v);
  Site s(v);
  build_all(s);
  // Leaves the pages that are neither reading pages nor the server's: the notes other than "plan",
  // the help, the tag cloud and the two histories.
  open_pages(s, [](const Built& b) { return !b.main_area && !b.path.starts_with("_serve/"); });
}

// A served page history's commit log is drawn by a script shared by every
// such page from the values the page carries: each commit is an entry
// whose texts stay text, and the newest one's diff is asked for and shown.
TEST(DefaultTheme, APageHistoryShowsItsCommitsAndTheNewestDiff) {
  SKAV_REQUIRE_BROWSER();
  Vault v;
  hostile_vault(v);
  Site s(v);
  const std::vector<context::Breadcrumb> crumbs = context::breadcrumbs("plan");
  // Two commits with the newer one first, which is the order the entries are expected in. The
  // markup in the author and the summary must come out as text.
  const std::string two =
      R"([{"commit_id":"abc1234","full_oid":"abc1234def","author":"A <b>x</b>","timestamp":1700000000,"summary":"</script><i>new</i>"},)"
      R"({"commit_id":"0009999","full_oid":"0009999fff","author":"B","timestamp":1600000000,"summary":"first"}])";
  struct Case {
    const char* name;
    std::string commits;
    const char* want;  // entries, then each summary, the first author, the diff's lines
  } cases[] = {
      {"two commits", two,
       "2|</script><i>new</i>;first;|A <b>x</b>|diff-line-add:+added,diff-line-del:-removed,diff-line-ctx: same,"},
      {"no commits", "[]", "0|||"},
      {"not JSON", "{oops", "0|||"},
  };
  std::vector<std::string> targets;
  // The number of targets so far names the folder, giving h-0, h-1 and h-2. These pages are
  // written directly and not through Site::add, so they are not in the site's list of built pages.
  for (const Case& c : cases) {
    const std::string rel = std::string("h-") + std::to_string(targets.size()) + "/_history.html";
    // The commit text is passed on as it stands, even when it is not JSON. The render must still
    // succeed, and the page's script has to cope with it.
    write_file(s.root() / rel, *engine::render_page_history(s.renderer(), s.site(),
                                                            {.page_title = "Plan",
                                                             .page_slug = "plan",
                                                             .breadcrumbs = crumbs,
                                                             .history_json = c.commits,
                                                             .page_history = json::Value()},
                                                            "serve"));
    targets.push_back(rel);
  }
  write_file(s.root() / "api/history/file-diff", R"({"diff":"+added\n-removed\n same"})");
  auto server = serve_dir(s.root());
  ASSERT_TRUE(server);
  // The paths become addresses only now, because the server's base is known once it has started.
  for (std::string& t : targets) t = server->base + t;
  // Sums up the page in one string that mirrors the wanted one. It reads textContent, so the
  // author must come back as "A <b>x</b>"; had the name been parsed as markup, the tags would be
  // gone and "A x" would be left.
  const auto reports = open_in_browser(
      targets,
      {.eval =
           "(function(){var e=document.querySelectorAll('.history-entry');var o=e.length+'|';"
           "e.forEach(function(x){o+=x.querySelector('.he-summary').textContent+';';});"
           "var b=document.querySelector('.history-entry b');o+='|'+(b?b.textContent:'')+'|';"
           "document.querySelectorAll('#diff-content div').forEach(function(d){o+=d.className+':'+d.textContent+',';});"
           "var empty=document.querySelector('.history-empty');"
           "return {seen:o,empty:!!empty&&empty.textContent.indexOf('No git history available for this "
           "page.')>=0};})()",
       .wait_ms = 300});
  ASSERT_EQ(reports.size(), std::size(cases));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_TRUE(reports[i].page_errors.empty()) << c.name;
    EXPECT_TRUE(reports[i].executed.empty()) << c.name;
    const json::Value* seen = reports[i].eval.find("seen");
    ASSERT_TRUE(seen && seen->is_string()) << c.name;
    EXPECT_EQ(seen->as_string(), c.want) << c.name;
    const json::Value* empty = reports[i].eval.find("empty");
    ASSERT_TRUE(empty && empty->is_bool()) << c.name;
    // The notice that there is no history is expected for the empty list and for the text that
    // does not parse, and must be absent when there are commits.
    EXPECT_EQ(empty->as_bool(), c.commits != two) << c.name;
  }
}

// Under the real stylesheet (whose reset draws a bare heading at body
// size) the theme's own pages draw their headings larger than the text.
TEST(DefaultTheme, OwnPagesDrawHeadingsAboveBodySize) {
  SKAV_REQUIRE_BROWSER();
  Vault v;
  hostile_vault(v);
  Site s(v);
  const auto css = templating::builtin_text("default/static/theme.css");
  ASSERT_TRUE(css && !css->empty());
  // Replaces the empty stylesheet that the Site constructor wrote, so it has to come after the
  // Site is made and before the pages are opened.
  write_file(s.root() / "_static/theme.css", *css);
  build_all(s);
  auto server = serve_dir(s.root());
  ASSERT_TRUE(server);
  const std::vector<std::string> pages = {"plan/_history.html", "_history.html",        "_serve/accept.html",
                                          "_serve/invite.html", "_serve/recovery.html", "_serve/passkey.html"};
  std::vector<std::string> targets;
  for (const std::string& p : pages) targets.push_back(server->base + p);
  // A heading counts as large when it is more than a tenth bigger than the body text: with a body
  // of 16 pixels the limit is 17.6. Headings only meant for screen readers are left out, as their
  // drawn size does not matter.
  const auto reports = open_in_browser(
      targets, {.eval = "(function(){var body=parseFloat(getComputedStyle(document.body).fontSize);var o=[];"
                        "document.querySelectorAll('main h1, main h2').forEach(function(h){"
                        "if(h.classList.contains('sr-only'))return;"
                        "o.push(h.tagName+' '+h.textContent.trim()+' "
                        "'+(parseFloat(getComputedStyle(h).fontSize)>body*1.1?'large':'body'));});"
                        "return o;})()"});
  ASSERT_EQ(reports.size(), pages.size());
  std::size_t headings = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    ASSERT_TRUE(reports[i].eval.is_array()) << pages[i];
    // A page without a visible heading would pass the loop below unnoticed, so it is an error of
    // its own.
    EXPECT_FALSE(reports[i].eval.as_array().empty()) << pages[i];
    for (const json::Value& h : reports[i].eval.as_array()) {
      ++headings;
      EXPECT_TRUE(h.as_string().ends_with(" large")) << pages[i] << ": " << h.as_string();
    }
  }
  // A lower bound over the six pages together, so that losing headings shows up even while each
  // page still has one.
  EXPECT_GE(headings, 8u);
}

// A new invitation's row can be revoked at once, as the rows the page came
// with: it carries its nonce and a wired Revoke button.
TEST(DefaultTheme, ANewInvitationRowCanBeRevokedWithoutAReload) {
  SKAV_REQUIRE_BROWSER();
  Vault v;
  hostile_vault(v);
  Site s(v);
  build_all(s);
  auto server = serve_dir(s.root());
  ASSERT_TRUE(server);
  const fs::path scenario = s.root() / "invite.mjs";
  // The route answers the invitation request in the browser, since the static server has no such
  // API, and names the nonce "n2". The script then waits for the row built from that answer,
  // presses its Revoke button and counts the confirmation prompts that the harness recorded.
  write_file(scenario, R"(export default async (page) => {
  await page.route("**/_admin/invite", (route) => route.fulfill({ status: 200, contentType: "application/json",
    body: JSON.stringify({ invite_url: "http://127.0.0.1/auth/accept?token=t", nonce: "n2", role: "reader" }) }));
  await page.selectOption("#ai-role", "reader");
  await page.click("#ai-submit");
  await page.waitForSelector("#ai-row-n2");
  const button = await page.$("#ai-row-n2 button.ai-revoke");
  const nonce = button ? await button.getAttribute("data-nonce") : null;
  if (button) await button.click();
  const asked = await page.evaluate(() => window.__skav_executed.filter((e) => e.startsWith("confirm:")).length);
  return { rows: await page.$$eval("#ai-table tbody tr", (r) => r.length), nonce, label: button ? await button.textContent() : null, asked };
};
)");
  const auto reports = open_in_browser({server->base + "_serve/invite.html"}, {.scenario = scenario.string()});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].page_errors.empty()) << reports[0].page_errors.front();
  // Two rows are the invitation the page came with and the new one. One confirmation shows that
  // the new button reacts to the click. The keys are compared in alphabetical order, not in the
  // order the script returns them, and a result that cannot be written as JSON becomes empty text
  // and fails.
  EXPECT_EQ(json::to_compact(reports[0].scenario).value_or(""),
            R"({"asked":1,"label":"Revoke","nonce":"n2","rows":2})");
}

TEST(DefaultTheme, ServerPagesOpenCleanly) {
  SKAV_REQUIRE_BROWSER();
  Vault v;
  hostile_vault(v);
  Site s(v);
  build_all(s);
  // Picks by path alone. These pages are opened through the loopback server, and the editor among
  // them is excused from the console check in open_pages.
  open_pages(s, [](const Built& b) { return b.path.starts_with("_serve/"); });
}

}  // namespace
}  // namespace skav::testing
