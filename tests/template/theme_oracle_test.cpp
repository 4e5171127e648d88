// Every built-in template against python3-jinja2: generated vaults go
// through the render operations, whose contexts are captured as JSON for
// the oracle, and both engines render the theme's templates (the theme's
// own files over the default theme's) byte for byte alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/context.hpp"
#include "engine/render.hpp"
#include "engine/vault_index.hpp"
#include "support/temp_dir.hpp"
#include "template/builtin_themes.hpp"
#include "template/environment.hpp"
#include "template/oracle_support.hpp"
#include "template/renderer.hpp"
#include "vault/vault.hpp"

namespace skav::templating {
namespace {

using namespace engine;
using namespace engine;
using testing::Case;

// The templates of a built-in theme as its loader sees them: the theme's
// own files over the default theme's (static files left out).
std::map<std::string, std::string> theme_templates(const std::string& theme) {
  // The default theme is read first and the named theme second, so a file of the same name
  // replaces the default's. Asking for "default" reads the same directory twice, with the same
  // result. Only direct children are taken, keyed by bare file name.
  std::map<std::string, std::string> out;
  for (const std::string& from : {std::string("default"), theme}) {
    const ThemeEntry* dir = get_dir(from);
    // A theme without a directory adds nothing and is left with the default theme's templates.
    if (!dir) continue;
    for (const ThemeEntry* e : dir->children()) {
      if (e->is_dir() || !e->text()) continue;
      out[std::string(e->name())] = std::string(*e->text());
    }
  }
  return out;
}

// The length test comes first because size() - 5 would wrap around for a shorter name; it also
// rules out a bare ".html".
bool is_template_name(std::string_view name) { return name.size() > 5 && name.substr(name.size() - 5) == ".html"; }

// Every name a built-in template's tags mention: a superset of the context
// keys any of them reads.
std::set<std::string> mentioned_names() {
  // Words of the template syntax and its built-in functions. The capture template tests each
  // collected name with "is defined", where a keyword would be a syntax error. A context key
  // spelled like one of these words would be missing from the captured context.
  static const std::set<std::string> reserved = {
      "and",       "or",      "not",      "in",        "is",      "if",        "else",   "elif",    "endif",
      "for",       "endfor",  "true",     "false",     "none",    "True",      "False",  "None",    "set",
      "endset",    "block",   "endblock", "extends",   "include", "import",    "from",   "as",      "with",
      "without",   "context", "ignore",   "missing",   "macro",   "endmacro",  "call",   "endcall", "filter",
      "endfilter", "raw",     "endraw",   "recursive", "scoped",  "endwith",   "loop",   "caller",  "super",
      "varargs",   "kwargs",  "self",     "range",     "dict",    "namespace", "cycler", "joiner",  "lipsum"};
  std::set<std::string> names;
  for (const std::string& theme : builtin_theme_names()) {
    for (const auto& [file, src] : theme_templates(theme)) {
      if (!is_template_name(file)) continue;
      std::size_t pos = 0;
      // Only "{{" and "{%" open a tag. Any other brace, such as one in a style rule or script, is
      // stepped over by one character.
      while ((pos = src.find('{', pos)) != std::string::npos) {
        if (pos + 1 >= src.size() || (src[pos + 1] != '{' && src[pos + 1] != '%')) {
          ++pos;
          continue;
        }
        // The closing marker is looked for after the two opening characters. If there is none, the
        // tag is taken as empty and the rest of the file is skipped.
        const std::size_t end = src.find(src[pos + 1] == '{' ? "}}" : "%}", pos + 2);
        const std::string_view tag =
            std::string_view(src).substr(pos + 2, end == std::string::npos ? 0 : end - pos - 2);
        // Splits the tag into words without parsing it, so attribute names, filter names and words
        // inside string literals are collected too. They do no harm, since the capture template
        // leaves out names that are not defined.
        for (std::size_t i = 0; i < tag.size();) {
          auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
          // Anything that cannot start a name is skipped here. A digit takes the whole run with
          // it, so "2x" does not yield a name "x"; for punctuation the loop does nothing and the
          // step after it moves on by one.
          if (!word(tag[i]) || std::isdigit(static_cast<unsigned char>(tag[i]))) {
            while (i < tag.size() && word(tag[i])) ++i;  // skip numbers whole
            if (i < tag.size() && !word(tag[i])) ++i;
            continue;
          }
          std::size_t j = i;
          while (j < tag.size() && word(tag[j])) ++j;
          std::string w(tag.substr(i, j - i));
          if (!reserved.count(w)) names.insert(std::move(w));
          i = j;
        }
        pos = end == std::string::npos ? src.size() : end + 2;
      }
    }
  }
  return names;
}

// A template that writes every defined name of its context as one JSON
// object; rendered in place of each page template, it shows the oracle
// exactly what the render operation passed.
std::string capture_source() {
  // Starting with an entry under the empty key lets every later entry begin with a comma,
  // whichever names turn out to be defined. With only mode defined the output is
  // {"":null,"mode":"build"}. The caller removes the empty key after parsing.
  std::string s = "{\"\":null";
  for (const std::string& n : mentioned_names())
    s += "{% if " + n + " is defined %},\"" + n + "\":{{ " + n + "|tojson }}{% endif %}";
  return s + "}";
}

// A vault of a few pages in folders, with titles that need escaping,
// links live and dead, tags and Unicode; the same seed gives the same vault.
void write_vault(const skav::testing::TempDir& dir, std::uint32_t seed) {
  // The numbers that mt19937 yields for a seed are fixed by the C++ standard. A standard
  // distribution's results are not, and the plain remainder below avoids one.
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return rng() % n; };
  const char* const folders[] = {"", "notes/", "notes/deep/", "projects/", "日本/"};
  const char* const names[] = {"Alpha",       "Beta & Co", "Gamma <draft>", "delta's", "Ünïcode ß",
                               "Quote \"q\"", "Slash one", "epsilon",       "Zeta",    "eta-2"};
  const char* const tags[] = {"x", "y", "<tag>", "a&b", "日本"};
  // Gives 3 to 8 pages. There are ten names, taken in turn from position seed, so no two pages of
  // a vault share one: seed 7 starts at "Zeta"'s neighbour-but-two in the list, index 7, and wraps
  // to index 0 at the fourth page.
  const std::size_t count = 3 + pick(6);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "---\ntitle: \"" + std::string(names[(i + seed) % 10]) + "\"\ntags: [";
    // n is drawn once, when the loop starts, giving no tags, one or two. The tags are drawn
    // independently, so a page can carry the same one twice.
    for (std::size_t t = 0, n = pick(3); t < n; ++t) text += std::string(t ? ", " : "") + "\"" + tags[pick(5)] + "\"";
    // The first link may hit or miss, since at most eight of the ten names exist in a vault. The
    // second is dead in every vault, as no page is called "Missing".
    text += "]\n---\n# Heading " + std::to_string(i) + "\n\nSee [[" + names[pick(10)] + "]] and [[Missing " +
            std::to_string(pick(3)) + "]].\n";
    if (pick(2)) text += "Another line with <b>html</b> & 'quotes'.\n";
    dir.write(std::string(folders[pick(5)]) + names[(i + seed) % 10] + ".md", text);
  }
}

// Text that does not parse is recorded as a failure together with its content, and the caller goes
// on with a default value.
json::Value parse(std::string_view text) {
  auto v = json::from_text<json::Value>(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// One call of a render operation.
using Operation = std::function<RenderResult<std::string>(const Renderer&)>;

// One template rendered by this engine, with all that the oracle needs to render it again: which
// theme's files, which entry template and which context.
struct Rendered {
  // The theme's name, then either the operation or "direct" and a template name. The test searches
  // for " direct " to decide how root_path is passed, so the wording matters beyond messages.
  std::string label;
  std::string theme;
  std::string entry;    // the template the operation asked for
  json::Value context;  // as the capture wrote it
  // Kept as a result and not unwrapped, so a failed render reaches the comparison and is reported
  // there with its label.
  RenderResult<std::string> ours;
};

// The history records that the snapshot store gives pages and the vault.
json::Value page_history(std::uint32_t seed) {
  // Every third seed gives a page without history, so templates are rendered both with and without
  // it. In the record below, the second change lacks the counts and most of the delta that the
  // first one has.
  if (seed % 3 == 0) return json::Value();
  return parse(R"({"created_at": "2026-01-02T03:04:05Z", "last_changed": "2026-03-04T05:06:07Z",
    "stable_days": )" +
               std::to_string(seed % 400) + R"(, "recent_changes": [
    {"change_id": "zzkq", "timestamp": "2026-03-04T05:06:07Z", "author_name": "Ann <a@x>", "co_authors": [["Bo", "b@x"]],
     "link_count": 3, "backlink_count": 1, "delta": {"appeared": true, "content_modified": true, "links_added": ["A&B"],
     "links_removed": [], "backlinks_added": ["x"], "backlinks_removed": ["y'z"]}},
    {"change_id": "kkzz", "timestamp": "2026-02-01T00:00:00Z", "author_name": "", "co_authors": [["C", "c"], ["D", "d"]],
     "delta": {"disappeared": true}}]})");
}

// Loads the vault, builds the contexts by hand, and lists every render operation as a closure.
// Each closure then runs twice for each theme: once against the capture template to learn the
// context and entry name, once against the real templates for the output to compare.
std::vector<Rendered> render_everything(const std::string& root, std::uint32_t seed) {
  auto loaded = vault::load({.dir = root, .no_cache = true});
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().report());
  // The failure is already recorded above; returning keeps the code below from using a vault that
  // did not load.
  if (!loaded) return {};
  auto shared = std::make_shared<const vault::LoadedVault>(std::move(*loaded));
  const VaultIndex index(shared);
  // The parity of the seed picks between variants here and further down. Odd seeds get a name that
  // needs escaping and a site history, even seeds a plain name and semantic search.
  context::SiteContext site = context::build_site_context(index, seed % 2 ? "My <Vault> & 'co'" : "Notes");
  if (seed % 2)
    site.history =
        parse(R"({"snapshot_count": 4, "oldest": "2025-12-01T00:00:00Z", "newest": "2026-03-04T05:06:07Z"})");
  site.semantic_available = seed % 2 == 0;
  // Created once the fields of site are final, and shared by the operations that take it.
  const SiteValue sv(site);

  std::vector<context::PageContext> pages;
  for (std::size_t i = 0; i < index.files().size(); ++i) {
    const types::ParsedFile& f = index.files()[i];
    // The title goes unescaped into both contents, so its special characters meet the templates as
    // they are. The describe callback just returns the first 12 bytes of its text.
    context::PageSource src{
        .title = f.page_name,
        .slug = index.file_slugs()[i],
        .content_html = "<h1>" + f.page_name + "</h1><p>text &amp; more</p>",
        .content_raw = "# " + f.page_name + "\n<raw> & 'x'\n",
        .describe = [](std::string_view md, const json::Value&) { return std::string(md.substr(0, 12)); }};
    pages.push_back(context::build_page_context(index, src));
    // Adding i shifts the seed from page to page. With three or more pages, one of them lands on a
    // multiple of three and has no history: seed 1 gives values 1, 2, 3, so its third page is the
    // one.
    pages.back().history = page_history(seed + static_cast<std::uint32_t>(i));
    pages.back().is_new = i == 1;
  }
  std::vector<context::FolderContext> folders = {context::build_folder_context(index, "", site.name)};
  // The folders are fixed while the vault's pages land in random ones, so a folder here may have
  // no pages in a given vault.
  for (const char* slug : {"notes", "notes/deep", "projects"})
    folders.push_back(context::build_folder_context(index, slug, slug));
  const context::TagIndex tags = context::build_tag_index(index, index.root());

  const IndexTexts texts{.bm25 = R"({"docs":[]})", .history = R"({"h":1})", .graph = R"({"nodes":[]})"};
  const std::vector<context::Breadcrumb> crumbs = context::breadcrumbs("notes/deep/page");
  const std::vector<std::string> words = {"abandon", "ability", "<able>"};
  const json::Value changes = parse(
      R"([{"page_title": "A <b>", "page_slug": "a", "changed_at": "2026-01-01T00:00:00Z", "change_kind": "modified"},
    {"page_title": "Gone & lost", "page_slug": "g", "changed_at": "2026-01-02T00:00:00Z", "change_kind": "removed"}])");
  const json::Value invitations =
      parse(R"([{"nonce": "n1", "role": "editor", "pages": "notes/*", "expires_display": "in 2 days", "revoked": false},
    {"nonce": "n<2>", "role": "viewer", "pages": null, "expires_display": "expired", "revoked": true}])");
  const json::Value users = parse(R"([{"id": "u1", "name": "Ann & Bo", "owner": true, "role": "owner", "scope": null},
    {"id": "u2", "name": "<script>", "owner": false, "role": "viewer", "scope": "notes/**"}])");
  const json::Value edits = parse(R"([{"time": "2026-01-01", "author": "Ann", "summary": "fix <typo>", "file_count": 1},
    {"time": "2026-01-02", "author": "Bo", "summary": "more", "file_count": 3}])");
  const json::Value accessible =
      parse(R"([{"title": "Alpha", "slug": "alpha"}, {"title": "B & c", "slug": "notes/b"}])");
  const json::Value invites = parse(R"([{"nonce": "i1", "role": "editor", "pages": "all"}])");
  const json::Value requests = parse(R"([{"name": "Cy", "page": "secret", "requested_at": "2026-01-03"}])");
  const json::Value null;

  // The closures run further down but before this function returns, so they can refer to its local
  // variables. The loop variables m and i are gone by then and have to be captured by value.
  std::vector<std::pair<std::string, Operation>> ops;
  for (const char* mode : {"build", "serve"}) {
    const std::string m = mode;
    for (std::size_t i = 0; i < pages.size(); ++i)
      ops.push_back({m + " page " + pages[i].slug, [&, m, i](const Renderer& r) {
                       // Pages at even positions get empty index texts and the others full ones,
                       // so both cases are rendered in each mode.
                       return render_page(r, sv, pages[i], m, i % 2 ? texts : IndexTexts{});
                     }});
    ops.push_back({m + " index", [&, m](const Renderer& r) { return render_index(r, sv, m, texts); }});
    for (std::size_t i = 0; i < folders.size(); ++i)
      ops.push_back({m + " folder " + folders[i].slug,
                     [&, m, i](const Renderer& r) { return render_folder(r, sv, folders[i], m); }});
    ops.push_back({m + " help", [&, m](const Renderer& r) { return render_help(r, sv, m); }});
    ops.push_back({m + " tags", [&, m](const Renderer& r) { return render_tag_cloud(r, sv, tags, m); }});
    ops.push_back({m + " graph", [&, m](const Renderer& r) { return render_vault_graph(r, sv, m, texts.graph); }});
    ops.push_back({m + " page history", [&, m](const Renderer& r) {
                     // Takes the first page's history, so the vault must have at least one page;
                     // write_vault writes three or more.
                     return render_page_history(r, sv,
                                                {.page_title = "P <1>",
                                                 .page_slug = "notes/p",
                                                 .breadcrumbs = crumbs,
                                                 .history_json = R"([{"sha":"ab","message":"m <x>"}])",
                                                 .page_history = pages[0].history,
                                                 .has_draft = seed % 2 == 1},
                                                m);
                   }});
    ops.push_back({m + " vault history", [&, m](const Renderer& r) {
                     // These four numbers are exact in binary, so a difference in output comes
                     // from how an engine prints them and not from rounding.
                     return render_vault_history(r, sv, changes, {1.5f, 3.25f, 2.0f, 7.0f}, m);
                   }});
  }
  ops.push_back({"editor", [&](const Renderer& r) {
                   // In a raw string the backslash sequence stays as six characters, so the JSON
                   // arrives with its "<" still escaped.
                   return render_editor(r, sv,
                                        {.page_title = "Ed & it",
                                         .page_slug = "notes/e",
                                         .breadcrumbs = crumbs,
                                         .editor_json = R"({"doc":"\u003cx>"})"});
                 }});
  // From here on the operations receive the site's name and not sv. The test still expects vault,
  // mode, root_path and sidebar in their contexts.
  ops.push_back({"login", [&](const Renderer& r) { return render_login(r, site.name); }});
  ops.push_back({"passkey", [&](const Renderer& r) { return render_passkey_register(r, site.name, "user<1>"); }});
  ops.push_back({"recovery", [&](const Renderer& r) {
                   return render_recovery_show(r, site.name,
                                               {.mnemonic = "abandon ability <able>",
                                                .words = words,
                                                .continue_url = "/next?a=1&b=2",
                                                .user_id = "u'1",
                                                .recovery_pubkey = "pk/+=",
                                                .csrf_token = "tok"});
                 }});
  ops.push_back({"invite", [&](const Renderer& r) {
                   // An absent pages value stands beside a given one across the seeds, so the
                   // template's handling of both is compared.
                   return render_invite_accept(
                       r, site.name,
                       {.token = "t&k",
                        .inviter = "Ann <a>",
                        .role = "editor",
                        .pages = seed % 2 ? std::optional<std::string_view>("notes/*") : std::nullopt});
                 }});
  ops.push_back(
      {"admin invite", [&](const Renderer& r) { return render_admin_invite(r, site.name, "tok", invitations); }});
  ops.push_back({"admin permissions", [&](const Renderer& r) {
                   return render_admin_permissions(r, site.name, "tok", users, "allow <x> & 'y'");
                 }});
  ops.push_back({"dashboard", [&](const Renderer& r) {
                   // The passkey count is 1 for even seeds and 2 for odd ones, which covers a
                   // singular and a plural.
                   return render_dashboard(r, site.name,
                                           {.csrf_token = "tok",
                                            .user_name = "Ann",
                                            .user_id = "u1",
                                            .role = "owner",
                                            .is_admin = seed % 2 == 0,
                                            .recent_edits = edits,
                                            .accessible_pages = accessible,
                                            .page_count = 12,
                                            .pending_invites = invites,
                                            .access_requests = requests,
                                            .active_sessions = 2,
                                            .passkey_count = seed % 2 + 1});
                 }});

  // The server's notices, each over the fields its route hands it.
  const std::vector<std::pair<std::string, json::Value::Object>> notices = {
      {"access_denied.html",
       {{"page_name", "P <1>"},
        {"page_slug", "team/p </script>"},
        {"explain_page", "team/p%20%3C/script%3E"},
        {"admins", json::Value::Array{"Ann", "Bo & Co"}}}},
      {"not_found.html", {{"path", "a/<b>"}}},
      {"signed_out.html", {}},
      {"recover_account.html", {}},
      {"recovery_failed.html", {{"message", "a<b>&\"c' d"}}},
      {"recovery_success.html", {{"user_name", "Rex <R>"}, {"next_href", "/passkey/register?user_id=r-1"}}},
      {"owner_sign_in.html", {{"owner_name", "Jo & Co"}, {"token", "t\"k"}}},
      {"sign_in_link_used.html", {{"had_token", seed % 2 == 1}}},
      {"print.html", {{"sections", json::Value::Array{"INT. HOUSE &amp; DAY", "EXT. ROAD"}}}},
  };
  for (const auto& [name, fields] : notices)
    ops.push_back({"notice " + name,
                   [&, name, fields](const Renderer& r) { return render_server_page(r, name, site.name, fields); }});

  // Built once for all seeds and themes, as it depends only on the built-in templates and not on
  // the vault.
  static const std::string capture = capture_source();
  std::vector<Rendered> out;
  for (const std::string& theme : builtin_theme_names()) {
    const TemplateRenderer real(root, theme, false);
    for (const auto& [label, op] : ops) {
      // A fresh environment each time: a cached template would not say
      // which name was asked for.
      std::string asked;
      // Answers any template name with the capture source and notes the name. The capture source
      // neither extends nor includes another template, so the name noted is the operation's entry
      // template.
      Environment capture_env([&](std::string_view name) -> std::optional<std::string> {
        asked = std::string(name);
        return capture;
      });
      // Passes on the real renderer's graph_inline() value, so that the captured context is built
      // under the same setting as the real render.
      auto captured = op(Renderer(capture_env, theme, real.graph_inline()));
      EXPECT_TRUE(captured) << label << ": " << (captured ? "" : captured.error().display());
      if (!captured) continue;
      json::Value ctx = parse(*captured);
      if (ctx.is_object()) ctx.as_object().erase("");
      // The operation runs a second time here, now on the real templates. The comparison holds
      // only if both runs build the same context, so an operation must not depend on the clock or
      // on chance.
      out.push_back({theme + " " + label, theme, asked, std::move(ctx), op(Renderer(real))});
    }
    // Templates no operation asks for (a theme's own additions) render
    // with the first page's context.
    for (const auto& [name, src] : theme_templates(theme)) {
      // Leaves out names starting with an underscore, and page templates, which the operations
      // above are expected to reach.
      if (!is_template_name(name) || name[0] == '_' ||
          std::find(kPageTemplates.begin(), kPageTemplates.end(), name) != kPageTemplates.end())
        continue;
      // Fetched anew on each pass because push_back may move the vector's elements. The new entry,
      // with its copy of the context, is complete before the vector grows. At least one operation
      // must have succeeded by now, or there is no front element.
      const Rendered& first = out.front();
      const Value ctx = Value::from_json(first.context);
      out.push_back({theme + " direct " + name, theme, name, first.context,
                     TemplateRenderer(root, theme, false).render(name, ctx)});
    }
  }
  return out;
}

// The first place two texts differ, with some text around it.
std::string first_difference(const std::string& a, const std::string& b) {
  // If one text is a prefix of the other, i stops at the shorter one's length, and the excerpt
  // shows where it ends.
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Shows up to 120 bytes on either side of the difference: a difference at byte 500 prints bytes
  // 380 to 619. from is not greater than i, which lies within both texts, so substr does not
  // throw.
  const std::size_t from = i > 120 ? i - 120 : 0;
  return "at byte " + std::to_string(i) + "\njinja2: ..." + a.substr(from, 240) + "\nours:   ..." + b.substr(from, 240);
}

TEST(TemplateOracle, BuiltinThemesRenderGeneratedVaultsLikeJinja) {
  SKAV_REQUIRE_ORACLE();
  std::vector<Rendered> renders;
  // Holds the vault directories until the test ends, since the first one's path is used again when
  // the environments are built below.
  std::vector<std::unique_ptr<skav::testing::TempDir>> dirs;
  // Two odd seeds and an even one, so both sides of each parity choice in render_everything are
  // rendered.
  for (std::uint32_t seed : {1u, 2u, 7u}) {
    dirs.push_back(std::make_unique<skav::testing::TempDir>());
    write_vault(*dirs.back(), seed);
    for (auto& r : render_everything(dirs.back()->path(), seed)) renders.push_back(std::move(r));
  }
  ASSERT_FALSE(renders.empty());
  // The capture saw what every operation passes.
  for (const Rendered& r : renders) {
    ASSERT_TRUE(r.context.is_object()) << r.label;
    for (const char* key : {"vault", "mode", "root_path", "sidebar"})
      EXPECT_TRUE(r.context.find(key)) << r.label << " lacks " << key;
  }

  // One case is added for each render, in the same order. The results are matched to the renders
  // by index alone, so nothing may be skipped or reordered in this loop.
  std::vector<Case> cases;
  std::set<std::pair<std::string, std::string>> covered;  // (theme, template) reached
  for (const Rendered& r : renders) {
    // Built to read the theme's two globals for the oracle. The first vault's directory serves for
    // every render, whichever vault it came from.
    auto env = build_env(dirs.front()->path(), r.theme);
    json::Value globals = json::Value::Object{};
    // Copied into a string of its own because env is gone at the end of the pass. Both globals
    // must be defined for every theme, as the lookups are dereferenced directly.
    globals["graph_placement"] = std::string(env->global("graph_placement")->str());
    globals["spa_enabled"] = env->global("spa_enabled")->as_bool();
    // The render operations hand the root path over as safe text; a
    // template rendered directly gets the captured context as plain JSON.
    std::vector<std::string> safe;
    if (r.label.find(" direct ") == std::string::npos) safe.push_back("root_path");
    cases.push_back(Case{theme_templates(r.theme), r.entry, r.context, std::move(globals), std::move(safe)});
    covered.insert({r.theme, r.entry});
  }
  // Every page template of every theme is reached.
  for (const std::string& theme : builtin_theme_names())
    for (std::string_view name : kPageTemplates)
      if (name != "base.html") {
        // Direct renders skip the page templates, so this can be satisfied only by an operation. A
        // name added to kPageTemplates needs an operation in render_everything, or it fails here
        // once for each theme.
        EXPECT_TRUE(covered.count({theme, std::string(name)}))
            << theme << "/" << name << " is rendered by no operation";
      }

  // All cases go to the oracle in a single run, so a script that fails to run leaves nothing to
  // compare and ends the test.
  auto oracle = testing::run_oracle(cases, std::string(SKAV_SOURCE_DIR) + "/tests/template/oracle.py");
  ASSERT_TRUE(oracle) << "the oracle script failed to run";
  int mismatches = 0;
  for (std::size_t i = 0; i < renders.size(); ++i) {
    const Rendered& r = renders[i];
    const auto& want = (*oracle)[i];
    EXPECT_TRUE(want.ok) << r.label << ": jinja2 failed: " << want.out;
    // Equal means that both engines rendered and the bytes match, or that both failed. A failure
    // on the Jinja side is still reported by the check above, even when this engine failed too.
    bool same = r.ours.has_value() == want.ok && (!want.ok || *r.ours == want.out);
    // The count goes up for every mismatch, but only the first ten are printed in detail; the
    // check after the loop gives the total.
    if (!same && ++mismatches <= 10) {
      ADD_FAILURE() << r.label << " (" << r.entry << "): "
                    << (r.ours ? (want.ok ? first_difference(want.out, *r.ours) : "jinja2 failed: " + want.out)
                               : "ours failed: " + r.ours.error().display());
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace skav::templating
