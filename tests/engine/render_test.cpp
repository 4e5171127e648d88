// The render operations' shared keys, the root path, the machine texts of
// the site, and the default theme's templates rendered from the source
// tree over a small vault.
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.hpp"
#include "engine/context.hpp"
#include "engine/render.hpp"
#include "engine/sidebar.hpp"
#include "engine/site_texts.hpp"
#include "fixture.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

using namespace engine;
using namespace engine;

// The serve mode gives "/" whatever the slug. The other modes climb one "../" for each slash in
// the slug and one more, so "a/b" gives "../../" and the empty slug gives "./". Empty segments
// count too: "a/" climbs two levels and "a//b" three.
TEST(RootPath, ByModeAndDepth) {
  struct Case {
    const char* mode;
    const char* slug;
    const char* want;
  } cases[] = {{"serve", "a/b", "/"},      {"build", "", "./"},       {"build", "notes", "../"},
               {"build", "a/b", "../../"}, {"build", "a/", "../../"}, {"build", "a//b", "../../../"},
               {"preview", "x", "../"}};
  for (const Case& c : cases) EXPECT_EQ(root_path(c.mode, c.slug), c.want) << c.mode << " " << c.slug;
}

// Makes a site by hand, without a vault. The tree is built from s.pages and not from the
// parameter, which has been moved from by then, so these two lines must keep their order.
context::SiteContext site_of(std::vector<context::PageLink> pages, std::string url = "") {
  context::SiteContext s;
  s.name = "My Vault";
  s.pages = std::move(pages);
  s.sidebar_tree = context::build_sidebar_tree(s.pages);
  s.site_url = std::move(url);
  return s;
}

// The sidebar a site value hands out for a folder is the one made from the
// tree for that folder, made once and shared by the pages there.
TEST(SiteSidebar, OnePerFolderAsTheTreeGivesIt) {
  const auto s =
      site_of({{.title = "A", .slug = "notes/a"}, {.title = "B", .slug = "notes/deep/b"}, {.title = "C", .slug = "c"}});
  const SiteValue site(s);
  // The root, a folder with a page and a subfolder, a nested folder, and one that no slug lies in.
  for (const char* folder : {"", "notes", "notes/deep", "missing/folder"}) {
    const json::Value& got = site.sidebar(folder);
    // The two fallbacks differ on purpose: if neither side could be written as JSON, "?" and "!"
    // would still not compare equal.
    EXPECT_EQ(json::to_compact(got).value_or("?"),
              json::to_compact(context::local_sidebar(s.sidebar_tree, folder)).value_or("!"))
        << folder;
    // Compares addresses, not contents: a second call for the same folder must hand back the very
    // object the first one did.
    EXPECT_EQ(&got, &site.sidebar(folder)) << folder;
  }
}

// A site's history put in after its value was made gives the value made
// with that history, whatever was there before.
TEST(SiteValue, AHistoryPutInLaterIsTheOneMadeWith) {
  auto site = site_of({{.title = "P", .slug = "a/p"}, {.title = "Q", .slug = "q"}});
  // Starts once from no history and once from an object with a key the new history lacks. If
  // set_history merged instead of replacing, "old" would survive and the comparison below would
  // fail.
  for (const json::Value& was : {json::Value(nullptr), json::Value(json::Value::Object{{"old", json::Value(1)}})}) {
    site.history = was;
    SiteValue later(site);
    json::Value::Object trend;
    trend["snapshot_count"] = json::Value(3);
    // The site gets the new history as well, because the value made from scratch below reads it
    // from there.
    site.history = json::Value(trend);
    later.set_history(site.history);
    const SiteValue made(site);
    EXPECT_EQ(later.value(), made.value());
    EXPECT_EQ(later.pages_json(), made.pages_json());
  }
}

TEST(PagesJson, EscapedCompactAndParsable) {
  EXPECT_EQ(pages_json(site_of({})), "[]");
  const auto s = site_of({{.title = "a\"b\\c\td\ne</script>", .slug = "x&y"}, {.title = "日本語", .slug = "日本語"}});
  const std::string text = pages_json(s);
  // Of the markup characters only "<" is written as an escape, which is enough to keep "</script>"
  // from ending a script element the list is inlined in. ">", "&" and the Japanese text stay as
  // they are.
  EXPECT_EQ(text, R"([{"n":"a\"b\\c\td\ne\u003c/script>","s":"x&y"},{"n":"日本語","s":"日本語"}])");
  auto parsed = json::from_text<json::Value>(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(member(parsed->as_array()[0], "n").as_string(), "a\"b\\c\td\ne</script>");
  EXPECT_EQ(json_string_escape(std::string("\x01\r", 2)), "\\u0001\\r");
}

// Without a site URL the root location is a bare "/". With one, its trailing slashes shrink to
// one: "my site//" ends as "my%20site/". Slugs keep their slashes and non-ASCII letters, but
// quotes, angle brackets and "&" are percent-encoded.
TEST(Sitemap, EncodedThenEscapedLocations) {
  const auto empty = render_sitemap(site_of({}));
  EXPECT_EQ(empty,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url><loc>/</loc></url>\n"
            "</urlset>\n");
  const auto s =
      site_of({{.title = "a", .slug = "a b/c&d"}, {.title = "q", .slug = "x\"<y>'"}, {.title = "ü", .slug = "ü"}},
              "https://example.org/my site//");
  const std::string map = render_sitemap(s);
  EXPECT_NE(map.find("  <url><loc>https://example.org/my%20site/</loc></url>\n"), std::string::npos) << map;
  EXPECT_NE(map.find("<loc>https://example.org/my%20site/a%20b/c%26d/</loc>"), std::string::npos) << map;
  EXPECT_NE(map.find("<loc>https://example.org/my%20site/x%22%3Cy%3E%27/</loc>"), std::string::npos) << map;
  EXPECT_NE(map.find("<loc>https://example.org/my%20site/ü/</loc>"), std::string::npos) << map;
  // An "&" in the site URL separates parameters, so it is not percent-encoded as in a slug but
  // passes to the XML step and becomes "&amp;". The quotes are already %22 by then.
  const auto amp = render_sitemap(site_of({}, "https://example.org/?a=1&b=\"2\""));
  EXPECT_NE(amp.find("<loc>https://example.org/?a=1&amp;b=%222%22/</loc>"), std::string::npos) << amp;
}

TEST(LlmsTxt, ResourcesByMode) {
  const auto s = site_of({{.title = "Secret Page", .slug = "secret"}});
  const std::string serve = render_llms_txt(s, "serve");
  const std::string build = render_llms_txt(s, "build");
  // Searching backwards from position 0 can only match at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(serve.rfind("# My Vault\n\n## Resources\n\n- [/api/search?q=QUERY]", 0), 0u);
  EXPECT_NE(build.find("- [/pages.json](/pages.json): list of pages as `[{n:title,s:slug}]`.\n"), std::string::npos);
  EXPECT_EQ(serve.find("search-index.json"), std::string::npos);
  EXPECT_EQ(build.find("/api/"), std::string::npos);
  // Neither mode may list the page's slug; the text points to the resources that hold the page
  // list instead.
  for (const std::string* t : {&serve, &build}) {
    EXPECT_EQ(t->find("secret"), std::string::npos);
    EXPECT_TRUE(t->ends_with("- [/sitemap.xml](/sitemap.xml): standard sitemap of every page.\n"));
  }
}

// A theme whose every template prints the shared keys.
std::unique_ptr<templating::Environment> probe_env() {
  // The loader ignores the name it is asked for, so whichever template an operation picks, the
  // same twelve fields come out, parted by bars. The last one tells a full site value, which has
  // pages, from the bare vault name that the login and invitation pages get.
  return std::make_unique<templating::Environment>([](std::string_view) -> std::optional<std::string> {
    return std::string(
        "{{ mode }}|{{ theme }}|{{ root_path|safe }}|{{ index_file }}|{{ search_index|safe }}|{{ active_slug|safe }}|"
        "{{ bm25_index }}|{{ history_index }}|{{ graph_index_url|safe }}|{{ graph_index|safe }}|{{ vault.name }}|"
        "{{ 'yes' if vault.pages is defined else 'no' }}");
  });
}

TEST(RenderOperations, SharedKeysPerOperation) {
  auto env = probe_env();
  // The last argument decides whether the graph text is put into the page: with the same texts,
  // plain leaves that field empty and inline_graph prints "G". The graph's URL is printed either
  // way.
  const Renderer plain(*env, "default", false), inline_graph(*env, "default", true);
  const auto site = site_of({{.title = "P", .slug = "a/p"}});
  const SiteValue sv(site);
  // The page list as it appears inlined in served pages. Built pages leave that field empty and
  // name index.html as the index file instead.
  const std::string list = R"([{"n":"P","s":"a/p"}])";
  context::PageContext page;
  page.title = "P";
  page.slug = "a/p";
  context::FolderContext folder;
  folder.slug = "a";
  const IndexTexts texts{.bm25 = "B", .history = "H", .graph = "G"};
  std::vector<context::Breadcrumb> crumbs;
  const json::Value null;
  // Each pair is one rendered probe and the line it must equal. For page "a/p" in a build, the
  // root path is "../../", and the graph URL is that root with graph-index.json behind it.
  // Operations that are given no index texts leave the B and H fields empty.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {*render_page(plain, sv, page, "build", texts),
       "build|default|../../|index.html||a/p|B|H|../../graph-index.json||My Vault|yes"},
      {*render_page(inline_graph, sv, page, "serve", texts),
       "serve|default|/||" + list + "|a/p|B|H|/graph-index.json|G|My Vault|yes"},
      {*render_index(plain, sv, "build", texts), "build|default|./|index.html|||B|H|./graph-index.json||My Vault|yes"},
      {*render_folder(plain, sv, folder, "build"),
       "build|default|../|index.html|||||../graph-index.json||My Vault|yes"},
      {*render_help(inline_graph, sv, "serve"), "serve|default|/||" + list + "|help|||/graph-index.json||My Vault|yes"},
      {*render_tag_cloud(plain, sv, {}, "build"),
       "build|default|../|index.html||tag-cloud|||../graph-index.json||My Vault|yes"},
      {*render_vault_graph(inline_graph, sv, "build", "G"),
       "build|default|./|index.html||_graph|||./graph-index.json|G|My Vault|yes"},
      {*render_vault_graph(plain, sv, "build", "G"),
       "build|default|./|index.html||_graph|||./graph-index.json||My Vault|yes"},
      {*render_editor(plain, sv, {.page_title = "P", .page_slug = "a/p", .breadcrumbs = crumbs, .editor_json = "{}"}),
       "serve|default|/||" + list + "|a/p|||/graph-index.json||My Vault|yes"},
      {*render_page_history(
           plain, sv,
           {.page_title = "P", .page_slug = "a/p", .breadcrumbs = crumbs, .history_json = "[]", .page_history = null},
           "build"),
       "build|default|../../|index.html||a/p|||../../graph-index.json||My Vault|yes"},
      // A built site's history pages fetch pages.json as its other pages do:
      // the list inlined into each grows the site with the square of its pages.
      {*render_page_history(
           plain, sv,
           {.page_title = "P", .page_slug = "a/p", .breadcrumbs = crumbs, .history_json = "[]", .page_history = null},
           "serve"),
       "serve|default|/||" + list + "|a/p|||/graph-index.json||My Vault|yes"},
      {*render_vault_history(plain, sv, json::Value::Array{}, {}, "build"),
       "build|default|./|index.html|||||./graph-index.json||My Vault|yes"},
      {*render_login(plain, "V"), "serve|default|/||[]||||/graph-index.json||V|no"},
      {*render_admin_invite(plain, "V", "t", json::Value::Array{}), "serve|default|/||[]||||/graph-index.json||V|no"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RenderOperations, EmptyOutputAndMissingTemplateAreErrors) {
  // One template holds nothing but white space and every other name is unknown, which gives the
  // two kinds of failure one environment.
  templating::Environment blank([](std::string_view name) -> std::optional<std::string> {
    if (name == "index.html") return std::string(" \n\t ");
    return std::nullopt;
  });
  const Renderer r(blank, "default");
  const auto site = site_of({});
  const SiteValue sv(site);
  auto empty = render_index(r, sv, "serve");
  ASSERT_FALSE(empty);
  // White space alone counts as empty output, and the message names the template.
  EXPECT_EQ(empty.error().detail, "template 'index.html' produced empty output");
  auto missing = render_help(r, sv, "serve");
  ASSERT_FALSE(missing);
  // The wording for an unknown template is left open; there only has to be some.
  EXPECT_FALSE(missing.error().detail.empty());
}

}  // namespace
}  // namespace skav::testing
