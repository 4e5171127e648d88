// The page, site, folder and tag contexts as templates receive them,
// key by key as JSON, over small vaults with folders, tags, Unicode and
// odd names, with and without a denial map.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/json/json.hpp"
#include "engine/backlinks.hpp"
#include "engine/context.hpp"
#include "engine/render.hpp"
#include "engine/sidebar.hpp"
#include "engine/site_texts.hpp"
#include "fixture.hpp"
#include "graph/link_graph.hpp"
#include "scanner/names.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

using namespace engine::context;

// The fallback text lets a value that can't be written fail the comparison with a readable
// message, instead of dereferencing an empty result.
std::string js(const json::Value& v) {
  auto t = json::to_compact(v);
  return t ? *t : "<unwritable>";
}

// Expected values go through the parser so that they can be laid out over several lines and
// compared as values, not as text. Bad JSON is reported with its text, and the test goes on with a
// null value.
json::Value parse(std::string_view text) {
  auto v = json::from_text<json::Value>(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Four pages with six links: b has three, one of them to the missing Ghost, and x, z and notes
// have one each. "notes" is both a page and a folder, and the tags of x mix a duplicate with
// spaces, a number and an empty string. The counts expected in the site and tag tests follow from
// these texts, so a change here changes them too.
void folder_vault(const Vault& v) {
  v.write("notes/b.md", "# b\n\n[[x]] [[x]] [[Ghost]]\n");
  v.write("notes/a/x.md", "---\ntags: [ideas, \" ideas \", 7, \"\"]\n---\n# x\n\n[[b]]\n");
  v.write("z.md", "---\ntags: [Y]\n---\nto [[notes]]\n");
  v.write("notes.md", "---\ntags: [ideas, y]\n---\n[[b]]\n");
}

TEST(VaultIndex, SlugsNamesAndCaseInsensitiveLookup) {
  Vault v;
  v.write("My Notes/Über Plan.md", "x");
  v.write("beta.md", "x");
  v.write("Alpha.md", "x");
  v.write("sub/alpha.md", "x");
  auto li = load_index(v);
  const auto& ix = *li.index;
  // Alpha and alpha are two names, since names are compared with their case, and their slugs
  // differ as well because one file lies in sub. That is why neither the ambiguous names nor the
  // collisions list them.
  EXPECT_EQ(ix.page_names(), (std::vector<std::string>{"Alpha", "alpha", "beta", "Über Plan"}));
  ASSERT_NE(ix.slug_of("Über Plan"), nullptr);
  EXPECT_EQ(*ix.slug_of("Über Plan"), "my-notes/über-plan");
  EXPECT_EQ(ix.find_page_ci("BETA"), "beta");
  // A name that matches no page comes back as it was given, so the caller can't tell a miss from a
  // hit by the result alone.
  EXPECT_EQ(ix.find_page_ci("No Such"), "No Such");
  EXPECT_TRUE(ix.ambiguous_names().empty());
  EXPECT_TRUE(ix.slug_collisions().empty());
}

// A slug in any letter case, composed or decomposed, finds the first file
// that has it, as a scan of the files in order would.
TEST(VaultIndex, FileOfASlugInAnyCaseIsTheFirstWithIt) {
  Vault v;
  v.write("Notes/Plan.md", "x");
  v.write("notes/plan.md", "x");
  v.write("Über.md", "x");
  auto li = load_index(v);
  const auto& ix = *li.index;
  // U followed by the bytes CC 88 is the decomposed form of Ü. The literal is split after the
  // escape because a hex escape takes in every hex digit that follows, and the b and e of "ber"
  // are hex digits.
  for (const char* slug : {"notes/plan", "NOTES/PLAN", "Notes/Plan", "über", "ÜBER",
                           "U\xCC\x88"
                           "ber",
                           "nope", ""}) {
    // The plain scan is the reference: it compares slug keys in file order and stops at the first
    // match. For "nope" it stays empty, and the lookup has to be empty too.
    std::optional<std::size_t> scanned;
    for (std::size_t i = 0; i < ix.file_slugs().size() && !scanned; ++i)
      if (scanner::slug_key(ix.file_slugs()[i]) == scanner::slug_key(slug)) scanned = i;
    EXPECT_EQ(ix.file_of_slug(slug), scanned) << slug;
  }
  EXPECT_TRUE(ix.file_of_slug("notes/PLAN").has_value());
  // The decomposed capital finds the composed file.
  ASSERT_TRUE(ix.file_of_slug("U\xCC\x88"
                              "BER")
                  .has_value());
  // The number returned by file_of_slug indexes files() as well as file_slugs(), so the two lists
  // must keep the same order.
  EXPECT_EQ(ix.files()[*ix.file_of_slug("U\xCC\x88"
                                        "BER")]
                .path,
            "Über.md");
}

TEST(VaultIndex, CollisionsAreReportedAsValues) {
  Vault v;
  // Two kinds of clash that are independent of each other. "A b" and "a-b" are different names
  // with one slug, a-b, while the two x.md files share a name but have the slugs dir/x and
  // other/x. Each must show up in its own list only.
  v.write("A b.md", "x");
  v.write("a-b.md", "x");
  v.write("dir/x.md", "x");
  v.write("other/x.md", "x");
  auto li = load_index(v);
  const auto& ix = *li.index;
  ASSERT_EQ(ix.slug_collisions().size(), 1u);
  EXPECT_EQ(ix.slug_collisions()[0].slug, "a-b");
  EXPECT_EQ(ix.ambiguous_names(), (StringSet{"x"}));
  const std::string text = engine::collision_warnings(ix.slug_collisions());
  EXPECT_NE(text.find("warning: slug collision — the following files all map to /a-b:\n"), std::string::npos);
  EXPECT_NE(text.find("  - A b.md\n"), std::string::npos);
}

// Several slugs shared at once: each collision in the order of its first
// file, its paths in scan order.
TEST(VaultIndex, EveryCollisionListsItsFilesInOrder) {
  Vault v;
  // Written out of order on purpose. In byte order the files are A b, C-D, a B, a-b, c d and e, so
  // a-b collects three paths, c-d collects two, and a-b comes first.
  for (const char* name : {"A b.md", "c d.md", "a-b.md", "C-D.md", "a B.md", "e.md"}) v.write(name, "x");
  auto li = load_index(v);
  const auto& ix = *li.index;
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  for (const auto& c : ix.slug_collisions()) seen.emplace_back(c.slug, c.paths);
  std::vector<std::pair<std::string, std::vector<std::string>>> want;
  // Scan order is byte order of the paths.
  for (const auto& f : li.vault->files) {
    const std::string slug = scanner::page_slug(f.path);
    // The slug e belongs to one file only, so it is no collision and must not be in the expected
    // list.
    if (slug == "e") continue;
    auto it = std::find_if(want.begin(), want.end(), [&](const auto& w) { return w.first == slug; });
    if (it == want.end()) want.push_back({slug, {f.path}});
    else it->second.push_back(f.path);
  }
  // Makes sure the expected list really holds both groups before the comparison, so that two empty
  // lists can't pass as equal.
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(seen, want);
}

// A crumb is made at each slash, with the text before it as slug and its last segment as title;
// the page's own segment gets none. So "a//b" yields a second crumb with slug "a/" and an empty
// title.
TEST(Breadcrumbs, OnePerLeadingFolder) {
  struct Case {
    std::string slug;
    std::string want;
  } cases[] = {
      {"a/b/c", R"([{"slug":"a","title":"a"},{"slug":"a/b","title":"b"}])"},
      {"top", "[]"},
      {"", "[]"},
      {"a//b", R"([{"slug":"a","title":"a"},{"slug":"a/","title":""}])"},
      {"é/ü", R"([{"slug":"é","title":"é"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(js(to_value(breadcrumbs(c.slug))), c.want) << c.slug;
}

TEST(PageContext, BacklinksGroupedOutlinksColouredAndNewPages) {
  Vault v;
  // X has no file and is linked twice, which tests dead outlinks here and the backlinks of a page
  // not yet written further down.
  v.write("Target.md", "# T\n\n[[X]]\n[[X]]\n[[Other]]\n");
  v.write("A.md", "l1\nl2\nl3\n[[Target]]\n[[Target]]\n[[Target]]\n");
  v.write("B.md", "[[Target]]\n");
  v.write("Other.md", "x");
  auto li = load_index(v);
  const PageContext p = build_page_context(
      *li.index, {.title = "Target", .slug = "target", .content_html = "<p>T</p>", .content_raw = "# T\n"});
  json::Value got = to_value(p);
  ASSERT_EQ(got["backlinks"].as_array().size(), 2u);
  for (const json::Value& b : got["backlinks"].as_array()) {
    if (member(b, "title").as_string() == "A") {
      EXPECT_EQ(js(b), R"({"count":3,"line":4,"since":null,"slug":"a","title":"A"})");
    } else {
      EXPECT_EQ(js(b), R"({"count":1,"line":1,"since":null,"slug":"b","title":"B"})");
    }
  }
  // A multiset, because the order is left open but repeats count: backlinks are grouped by page,
  // while the two links to X stay two outlinks. Dead ones are red with an empty slug.
  std::multiset<std::string> outs;
  for (const json::Value& o : got["outlinks"].as_array()) outs.insert(js(o));
  EXPECT_EQ(outs, (std::multiset<std::string>{R"({"color":"red","is_dead":true,"slug":"","title":"X"})",
                                              R"({"color":"red","is_dead":true,"slug":"","title":"X"})",
                                              R"({"color":"blue","is_dead":false,"slug":"other","title":"Other"})"}));
  EXPECT_EQ(got["is_new"], json::Value(false));
  // A page without front matter gives an empty object, whereas the history and escaped text that
  // were not supplied are null, and the transclusion cards are an empty string.
  EXPECT_EQ(js(got["frontmatter"]), "{}");
  EXPECT_TRUE(got["history"].is_null());
  EXPECT_TRUE(got["raw_escaped"].is_null());
  EXPECT_EQ(got["transclusion_cards"], json::Value(""));

  // X exists only as a link target. Its context is marked new and has no outlinks, yet it still
  // lists Target as a backlink with both links counted, and its description comes from the
  // callback.
  const PageContext fresh =
      build_page_context(*li.index, {.title = "X", .slug = "x", .describe = [](std::string_view, const json::Value&) {
                                       return std::string("about x");
                                     }});
  EXPECT_TRUE(fresh.is_new);
  EXPECT_TRUE(fresh.outlinks.empty());
  ASSERT_EQ(fresh.backlinks.size(), 1u);
  EXPECT_EQ(fresh.backlinks[0].title, "Target");
  EXPECT_EQ(fresh.backlinks[0].count, 2u);
  EXPECT_EQ(fresh.description, "about x");
}

// Where a vault's links lead, as the site's link table makes it: each
// resolved text to the file it names, a shared name as written to its slug.
render::PageLinks links_of(const engine::VaultIndex& index) {
  render::PageLinks links;
  // The resolved texts go in first, each with the slug of the exact file it names. Each text in
  // targets.pages needs an entry in targets.files, since the file number is looked up there.
  const graph::LinkTargets targets = graph::build_link_targets(index.files());
  for (const auto& [raw, page] : targets.pages) links.add(raw, page, index.file_slugs()[targets.files.at(raw)]);
  // The second pass only fills in texts the first left out, so it can't replace a link to an exact
  // file with the slug of a shared name. Links to missing pages fail is_page and get no entry, and
  // that check comes before the result of slug_of is dereferenced.
  for (const types::ParsedFile& f : index.files())
    for (const types::WikiLink& l : f.links)
      if (!links.find(l.raw_target) && index.is_page(l.target_page))
        links.add(l.raw_target, l.target_page, *index.slug_of(l.target_page));
  return links;
}

// Three files share the name Note: each lists the links of its own file,
// and a link whose path names one of them leads to it; a page of a name of
// its own keeps its outlinks, slugs and all.
TEST(PageContext, OutlinksOfASharedNameAreTheFilesOwnAndLeadWhereTheLinksDo) {
  Vault v;
  v.write("a/Note.md", "# A\n\n[[Alpha]] [[b/Note]]\n");
  v.write("b/Note.md", "# B\n\n[[Beta]] [[Note]]\n");
  v.write("c/Note.md", "# C\n");
  v.write("Alpha.md", "# Alpha\n");
  v.write("Beta.md", "# Beta\n");
  v.write("Home.md", "# Home\n\n[[c/Note]] [[Alpha]] [[Nowhere]]\n");
  auto li = load_index(v);
  const engine::VaultIndex& index = *li.index;
  const engine::SharedNameBacklinks narrowing(index, links_of(index));
  const auto outlinks_of = [&](std::string_view path) {
    // The path must be one of the indexed files, because the search has no other end.
    std::size_t file = 0;
    while (index.files()[file].path != path) ++file;
    PageContext p =
        build_page_context(index, {.title = index.files()[file].page_name, .slug = index.file_slugs()[file]});
    // The context is built from the page name, which three files share here, so the file number is
    // needed to cut the outlinks down to one file's own.
    narrowing.narrow_outlinks(file, p.outlinks);
    std::vector<std::string> out;
    // A dead link has an empty slug, which leaves two spaces in "Nowhere  dead".
    for (const ColoredPageLink& o : p.outlinks) out.push_back(o.title + " " + o.slug + (o.is_dead ? " dead" : ""));
    return out;
  };
  using Lines = std::vector<std::string>;
  // The reverse of the order in the text. The title is the bare page name even for [[c/Note]];
  // only the slug tells which Note is meant.
  EXPECT_EQ(outlinks_of("Home.md"), (Lines{"Nowhere  dead", "Alpha alpha", "Note c/note"}));
  // Newest link first; a link to another file of its own name is a link.
  EXPECT_EQ(outlinks_of("a/Note.md"), (Lines{"Note b/note", "Alpha alpha"}));
  // A bare link to its own shared name is to itself.
  EXPECT_EQ(outlinks_of("b/Note.md"), (Lines{"Beta beta"}));
  // This file has no links, so nothing written in the other two Note files may appear here.
  EXPECT_EQ(outlinks_of("c/Note.md"), Lines{});
  EXPECT_EQ(outlinks_of("Alpha.md"), Lines{});
}

TEST(PageContext, FrontmatterAndBreadcrumbsOfANestedPage) {
  Vault v;
  v.write("a/b/Deep.md", "---\ntitle: \"<b>x</b>\"\ntags: [t]\n---\nbody\n");
  auto li = load_index(v);
  const PageContext p =
      build_page_context(*li.index, {.title = "Deep", .slug = "a/b/deep", .content_raw = v.read("a/b/Deep.md")});
  // Values from the front matter are kept as written, with the markup in the title unescaped, so
  // escaping is left to a later step.
  EXPECT_EQ(js(p.frontmatter), R"({"tags":["t"],"title":"<b>x</b>"})");
  EXPECT_EQ(js(to_value(p.breadcrumbs)), R"([{"slug":"a","title":"a"},{"slug":"a/b","title":"b"}])");
  EXPECT_FALSE(p.is_new);
}

json::Value page_values(const std::vector<PageLink>& pages) {
  json::Value::Array a;
  for (const PageLink& p : pages) a.push_back(to_value(p));
  return a;
}

TEST(SiteContext, PagesSortedTreeNestedAndStats) {
  Vault v;
  folder_vault(v);
  auto li = load_index(v);
  const SiteContext s = build_site_context(*li.index, "vault");
  // Ordered by title, not by slug: b, notes, x, z. Backlinks count links and not linking pages, so
  // x has 2 from the two links in b, and b has 2 from x and notes.
  EXPECT_EQ(page_values(s.pages), parse(R"([
    {"backlink_count":2,"extension":"md","outlink_count":3,"slug":"notes/b","title":"b"},
    {"backlink_count":1,"extension":"md","outlink_count":1,"slug":"notes","title":"notes"},
    {"backlink_count":2,"extension":"md","outlink_count":1,"slug":"notes/a/x","title":"x"},
    {"backlink_count":0,"extension":"md","outlink_count":1,"slug":"z","title":"z"}])"));
  // The folder and the page called notes share a slug but stay two nodes, the folder first. Inside
  // the folder, the subfolder a likewise comes before the page b.
  EXPECT_EQ(to_value(s.sidebar_tree), parse(R"([
    {"children":[
       {"children":[{"children":[],"extension":"md","is_folder":false,"name":"x","slug":"notes/a/x"}],
        "extension":"","is_folder":true,"name":"a","slug":"notes/a"},
       {"children":[],"extension":"md","is_folder":false,"name":"b","slug":"notes/b"}],
     "extension":"","is_folder":true,"name":"notes","slug":"notes"},
    {"children":[],"extension":"md","is_folder":false,"name":"notes","slug":"notes"},
    {"children":[],"extension":"md","is_folder":false,"name":"z","slug":"z"}])"));
  json::Value whole = to_value(s);
  // The links add up as 3 + 1 + 1 + 1 = 6. The dead one is Ghost, and the orphan is z, the only
  // page without a backlink.
  EXPECT_EQ(whole["stats"], parse(R"({"dead_links":1,"orphans":1,"total_links":6,"total_pages":4})"));
  EXPECT_EQ(whole["name"], json::Value("vault"));
  EXPECT_TRUE(whole["history"].is_null());
  EXPECT_EQ(whole["semantic_available"], json::Value(false));
  EXPECT_EQ(whole["site_url"], json::Value(""));
}

TEST(SiteContext, ListingOrderIsLowerCasedAndStable) {
  Vault v;
  v.write("beta.md", "x");
  v.write("Alpha.md", "x");
  v.write("sub/alpha.md", "x");
  v.write("Émile.md", "x");
  v.write("zeta.md", "x");
  auto li = load_index(v);
  const SiteContext s = build_site_context(*li.index, "v");
  std::vector<std::string> titles;
  for (const PageLink& p : s.pages) titles.push_back(p.title);
  // Alpha and alpha keep the order of the scan; É sorts after z by bytes.
  ASSERT_EQ(titles.size(), 5u);
  // The checks start at the third title; Alpha and alpha take the first two places, which are not
  // compared here. Without lower-casing, a capital would sort ahead of all small letters.
  EXPECT_EQ(titles[2], "beta");
  EXPECT_EQ(titles[3], "zeta");
  EXPECT_EQ(titles[4], "Émile");
}

TEST(SiteContext, DenialHidesEverywhereAndMarksTheRest) {
  Vault v;
  v.write("secret.md", "[[plan]]");
  v.write("plan.md", "x");
  v.write("deep/hidden.md", "x");
  v.write("deep/open.md", "x");
  v.write("dim.md", "x");
  auto li = load_index(v);
  SiteContext s = build_site_context(*li.index, "v");
  // The keys are page slugs, so a page in a folder needs its whole path. Hidden entries are
  // removed, while locked and grayed ones stay listed and carry their style.
  const DenialMap denied{{"secret", DenialKind::Hidden},
                         {"plan", DenialKind::Locked},
                         {"dim", DenialKind::Grayed},
                         {"deep/hidden", DenialKind::Hidden}};
  // Changes the context in place. It has to run before the JSON, sitemap and tree script below are
  // made from s, because those calls are not given the map.
  s.mark_denied(denied);
  std::vector<std::string> slugs;
  for (const PageLink& p : s.pages) slugs.push_back(p.slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"dim", "deep/open", "plan"}));
  // The folder deep stays because one of its two pages is still visible, and pages that are not in
  // the map get no denied_style key at all.
  EXPECT_EQ(to_value(s.sidebar_tree), parse(R"([
    {"children":[{"children":[],"extension":"md","is_folder":false,"name":"open","slug":"deep/open"}],
     "extension":"","is_folder":true,"name":"deep","slug":"deep"},
    {"children":[],"denied_style":"grayed","extension":"md","is_folder":false,"name":"dim","slug":"dim"},
    {"children":[],"denied_style":"locked","extension":"md","is_folder":false,"name":"plan","slug":"plan"}])"));
  EXPECT_EQ(s.stats.total_pages, 3u);  // the hidden pages leave the count too

  // Page contexts are built from the index, which knows nothing of denials: the backlink from
  // secret is there until this context is marked on its own.
  PageContext plan = build_page_context(*li.index, {.title = "plan", .slug = "plan"});
  ASSERT_EQ(plan.backlinks.size(), 1u);
  plan.mark_denied(denied);
  EXPECT_TRUE(plan.backlinks.empty());  // secret links here, and stays unnamed
  PageContext from_secret = build_page_context(*li.index, {.title = "secret", .slug = "secret"});
  ASSERT_EQ(from_secret.outlinks.size(), 1u);
  // The opposite direction, with a map of its own in which plan is hidden and not just locked, so
  // that the outlink to it must go.
  from_secret.mark_denied({{"plan", DenialKind::Hidden}});
  EXPECT_TRUE(from_secret.outlinks.empty());

  // The same map keeps hidden pages out of the machine texts, the shared
  // tree, the folder listing and the tag index.
  const std::string pages = engine::pages_json(s);
  const std::string sitemap = engine::render_sitemap(s);
  const std::string tree = sidebar_tree_script(s.sidebar_tree);
  for (const std::string* text : {&pages, &sitemap, &tree}) {
    EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
    EXPECT_EQ(text->find("hidden"), std::string::npos) << *text;
  }
  // Here the map is passed to the builder, so hidden pages are left out of the lists and of the
  // counts as well: the subfolder deep counts 1 page at the root, not 2.
  const FolderContext deep = build_folder_context(*li.index, "deep", "deep", &denied);
  ASSERT_EQ(deep.pages.size(), 1u);
  EXPECT_EQ(deep.pages[0].slug, "deep/open");
  const FolderContext root = build_folder_context(*li.index, "", "v", &denied);
  ASSERT_EQ(root.subfolders.size(), 1u);
  EXPECT_EQ(root.subfolders[0].page_count, 1u);
  for (const PageLink& p : root.pages) EXPECT_NE(p.slug, "secret");
}

TEST(FolderContext, DirectPagesAndSubfolderCounts) {
  Vault v;
  v.write("notes/a.md", "x");
  v.write("notes/b/c.md", "x");
  v.write("notes/b/d/e.fountain", "x");
  v.write("notes.md", "x");
  v.write("Top Page.md", "[[a]]");
  auto li = load_index(v);
  // total_pages counts only the pages directly in the folder, here 1, while a subfolder's
  // page_count takes in everything below it: b has c and, one level deeper, e.
  EXPECT_EQ(to_value(build_folder_context(*li.index, "notes", "notes")), parse(R"({
    "breadcrumbs":[],"name":"notes","slug":"notes",
    "pages":[{"backlink_count":1,"extension":"md","outlink_count":0,"slug":"notes/a","title":"a"}],
    "subfolders":[{"name":"b","page_count":2,"slug":"notes/b"}],"total_pages":1})"));
  // The empty slug stands for the root. The subfolder notes counts a, c and e; the page notes.md
  // lies beside the folder and is listed as a page, not counted in it.
  const FolderContext root = build_folder_context(*li.index, "", "vault");
  EXPECT_TRUE(root.breadcrumbs.empty());
  ASSERT_EQ(root.pages.size(), 2u);
  EXPECT_EQ(root.pages[0].slug, "notes");
  EXPECT_EQ(root.pages[1].slug, "top-page");
  ASSERT_EQ(root.subfolders.size(), 1u);
  EXPECT_EQ(root.subfolders[0].page_count, 3u);
  const FolderContext deep = build_folder_context(*li.index, "notes/b/d", "d");
  // The breadcrumbs name the folders above and leave out the folder itself, which is why those of
  // "notes" are empty.
  EXPECT_EQ(js(to_value(deep.breadcrumbs)), R"([{"slug":"notes","title":"notes"},{"slug":"notes/b","title":"b"}])");
  ASSERT_EQ(deep.pages.size(), 1u);
  EXPECT_EQ(deep.pages[0].extension, "fountain");
  // An unknown folder gives an empty context and not an error.
  EXPECT_EQ(build_folder_context(*li.index, "nowhere", "x").total_pages, 0u);
}

TEST(TagIndex, TrimmedExactTagsOrderedByCount) {
  Vault v;
  folder_vault(v);
  v.write("w.md", "---\ntags: [ideas]\n---\n");
  v.write("solo.md", "---\ntags: Y\n---\n");  // a single string is no tag list
  auto li = load_index(v);
  v.remove("w.md");  // deleted after the scan: left out
  // The page x counts once for ideas although it has the tag twice, and its 7 and empty string are
  // dropped. Y and y are separate tags whose anchors would both be tag-y, so the second gets a
  // suffix. The count of ideas is 2 because w.md is gone from disk by the time the index is built.
  EXPECT_EQ(to_value(build_tag_index(*li.index, li.vault->root)), parse(R"({
    "tags":[
      {"anchor":"tag-ideas","count":2,"pages":[{"slug":"notes","title":"notes"},{"slug":"notes/a/x","title":"x"}],
       "tag":"ideas"},
      {"anchor":"tag-y","count":1,"pages":[{"slug":"z","title":"z"}],"tag":"Y"},
      {"anchor":"tag-y-2","count":1,"pages":[{"slug":"notes","title":"notes"}],"tag":"y"}],
    "total_tagged_pages":3,"total_tags":3})"));
  Vault empty;
  empty.write("a.md", "no tags");
  auto le = load_index(empty);
  EXPECT_EQ(js(to_value(build_tag_index(*le.index, le.vault->root))),
            R"({"tags":[],"total_tagged_pages":0,"total_tags":0})");
}

// The extension is what follows the last dot of the last path segment. A missing dot or a leading
// one, as in ".hidden", gives md, a dot in a folder name is ignored, and a trailing dot gives an
// empty extension.
TEST(PageExtension, TableOfNames) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"a/readme", "md"}, {".hidden", "md"}, {"memo.", ""},   {"x.fountain", "fountain"},
               {"..", "md"},       {"", "md"},        {"a.b/c", "md"}, {"d/e.tar.gz", "gz"}};
  for (const Case& c : cases) EXPECT_EQ(page_extension(c.path), c.want) << c.path;
}

TEST(LocalSidebar, PathToThePageAndItsFolderBounded) {
  std::vector<PageLink> pages;
  // Five pages in a/b against a limit of 3 below, so three are shown and "more" reports the other
  // 2.
  for (int i = 0; i < 5; ++i) pages.push_back({.title = "p" + std::to_string(i), .slug = "a/b/p" + std::to_string(i)});
  pages.push_back({.title = "top", .slug = "top"});
  pages.push_back({.title = "other", .slug = "a/other"});
  pages.push_back({.title = "sib", .slug = "c/sib"});
  sort_pages(pages);
  const auto tree = build_sidebar_tree(pages);
  json::Value local = local_sidebar(tree, "a/b", 3);
  EXPECT_EQ(local["folder"], json::Value("a/b"));
  EXPECT_EQ(local["more"], json::Value(2));
  const auto& top = local["nodes"].as_array();
  ASSERT_EQ(top.size(), 1u);  // only the way down: no c, no top
  EXPECT_EQ(member(top[0], "slug"), json::Value("a"));
  EXPECT_EQ(member(top[0], "open"), json::Value(true));
  const auto& in_a = member(top[0], "children").as_array();
  // The page a/other is left out as well: above the page's own folder, only the folder leading
  // down to it is kept.
  ASSERT_EQ(in_a.size(), 1u);
  const auto& in_b = member(in_a[0], "children").as_array();
  ASSERT_EQ(in_b.size(), 3u);
  EXPECT_EQ(member(in_b[0], "slug"), json::Value("a/b/p0"));

  // With an empty folder the top level itself is listed, and its folders come without their
  // children.
  json::Value home = local_sidebar(tree, "");
  ASSERT_EQ(home["nodes"].as_array().size(), 3u);                                   // a, c, top
  EXPECT_TRUE(member(home["nodes"].as_array()[0], "children").as_array().empty());  // folders shut
  // A folder that does not exist falls back to the nearest one above it that does.
  EXPECT_EQ(local_sidebar(tree, "a/nowhere")["folder"], json::Value("a"));
  EXPECT_EQ(folder_of("a/b/c"), "a/b");
  EXPECT_EQ(folder_of("top"), "");
}

TEST(SidebarTreeScript, WholeTreeWithoutRawAngleBrackets) {
  std::vector<PageLink> pages{{.title = "</script><b>", .slug = "f/x"}, {.title = "q\"", .slug = "q"}};
  std::vector<FolderNode> tree = build_sidebar_tree(pages);
  // Marks the tree in place, so it must come before the script is written.
  mark_denied_entries(tree, {{"q", DenialKind::Locked}});
  const std::string s = sidebar_tree_script(tree);
  EXPECT_EQ(s,
            "window.__skavSidebarTree=[{\"n\":\"f\",\"s\":\"f\",\"f\":1,\"c\":[{\"n\":\"\\u003c/script>\\u003cb>\","
            "\"s\":\"f/x\"}]},{\"n\":\"q\\\"\",\"s\":\"q\",\"d\":\"locked\"}];\n");
}

// A page's neighbours are the pages before and after it in the page list
// among those of its own extension.
TEST(PageNeighbours, NextPagesOfTheSameExtension) {
  SiteContext site;
  // B sits between A and C with another extension, so the next page after A has to skip it.
  site.pages = {{.title = "A", .slug = "a", .extension = "fountain"},
                {.title = "B", .slug = "b", .extension = "md"},
                {.title = "C", .slug = "s/c", .extension = "fountain"},
                {.title = "D", .slug = "d", .extension = "fountain"}};
  const engine::SiteValue value(site);
  struct Case {
    const char* slug;
    const char* extension;
    const char* prev;  // "" for none
    const char* next;
  };
  // The list does not wrap round: A has no previous page, D has no next one, and B, alone with its
  // extension, has neither. An unknown slug gives an empty extension and no neighbours.
  for (const Case& c : {Case{"a", "fountain", "", "s/c"}, Case{"b", "md", "", ""}, Case{"s/c", "fountain", "a", "d"},
                        Case{"d", "fountain", "s/c", ""}, Case{"nowhere", "", "", ""}}) {
    json::Value n = value.neighbours(c.slug);
    EXPECT_EQ(n["extension"], json::Value(c.extension)) << c.slug;
    // A missing neighbour is null in the value; it is turned into an empty string here to match
    // the table.
    auto slug_of = [&](const char* side) {
      const json::Value& v = n[side];
      return v.is_null() ? std::string() : member(v, "slug").as_string();
    };
    EXPECT_EQ(slug_of("prev"), c.prev) << c.slug;
    EXPECT_EQ(slug_of("next"), c.next) << c.slug;
  }
  EXPECT_EQ(member(value.neighbours("a")["next"], "title"), json::Value("C"));
}

TEST(UtcNow, ShapeOfTheText) {
  const std::string t = utc_now_string();
  // The form is 2024-01-31T12:00:00Z: ten characters of date, the T, eight of time and the Z make
  // 20. The length is asserted first because the lines below index into the text.
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t.back(), 'Z');
  // Four-digit years compare as text in the same order as they do as numbers.
  EXPECT_GE(t.substr(0, 4), "2024");
}

}  // namespace
}  // namespace skav::testing
