// The static build of a vault shaped like a multilingual help site: one
// tree per language, images and PDFs in subfolders embedded by name, path
// and Markdown address, a name several pages share, links that name a path
// below a top folder, CJK pages and a hook scaffold. Every reference of the
// built site must lead somewhere, every image must show, and site search
// must find a CJK word inside body text.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

#include "site_crawl.hpp"
#include "support/browser.hpp"
#include "support/json_member.hpp"
#include "support/run_skav.hpp"
#include "support/static_server.hpp"
#include "support/temp_dir.hpp"

namespace skav::site {
namespace {

using skav::testing::run_skav;
using skav::testing::TempDir;
namespace stdfs = std::filesystem;

// A 2x2 PNG and a 1x1 JPEG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c\x10\x0a\x00\x1f"
    "\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);
const std::string kJpeg(
    "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x01\x00\x48\x00\x48\x00\x00\xff\xdb\x00\x43\x00"
    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xc2\x00\x0b\x08\x00\x01\x00\x01\x01\x01\x11\x00\xff\xc4\x00\x14"
    "\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xda\x00\x08\x01\x01\x00\x01\x3f"
    "\x10",
    134);
const char* const kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\"><rect width=\"20\" height=\"10\" "
    "fill=\"teal\"/></svg>\n";

void help_vault(const TempDir& t) {
  t.write("vault/en/Home.md",
          "---\ndescription: \"Sync\\_and\\_share\"\n---\n# Home\n\n## Intro\n\n"
          "Read [[Sync/Security and privacy]] and [[Index]], or jump to [[#Intro]].\n\n"
          "![[logo.svg]] ![[photo.jpg|A photo|120x80]] ![[en/img/plot.png|300]] ![[logo.svg|a text with an x]]\n\n"
          "![The plot](img/plot.png) and [the manual](../docs/manual%20v2.pdf).\n\n"
          "Get [[manual v2.pdf]] or ![[manual v2.pdf]].\n\n"
          "| Page | Note |\n|---|---|\n| [[Index\\|the index]] | ![[plot.png\\|40]] |\n\n"
          "In code: `[[Nowhere]]`.\n");
  t.write("vault/en/Sync/Security and privacy.md", "# Security and privacy\n\nBack [[Home]].\n");
  t.write("vault/en/Sync/Index.md", "# Index (en)\n");
  t.write("vault/de/Sync/Index.md", "# Index (de)\n\nSiehe [[Sync/Security and privacy]].\n");
  t.write("vault/ja/同期の設定.md", "# 同期の設定\n\nデータの同期と暗号化を設定します。[[Home]]\n");
  t.write("vault/zh/帮助.md", "# 帮助\n\n如何同步数据。\n");
  std::string long_read = "# Long read\n\nBack [[Home]].\n\n";
  for (int i = 1; i <= 80; ++i)
    long_read += "Paragraph " + std::to_string(i) + " of a page longer than the screen.\n\n";
  t.write("vault/en/Long read.md", long_read);
  t.write("vault/en/img/plot.png", kPng);
  t.write("vault/assets/photo.jpg", kJpeg);
  t.write("vault/assets/logo.svg", kSvg);
  t.write("vault/docs/manual v2.pdf", "%PDF-1.4\n%%EOF\n");
  t.write("vault/private/unlinked.pdf", "%PDF-1.4\n%%EOF\n");
  // What `hook new` leaves: the hook's sample pages, no pages of the vault.
  t.write("vault/tests/hook-fixtures/callouts/input.md", "# Fixture\n\n[[Missing fixture link]]\n");
  t.write("vault/tests/hook-fixtures/callouts/expected.html", "<p>x</p>\n");
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class HelpVault : public ::testing::Test {
 protected:
  void SetUp() override {
    help_vault(tmp_);
    const auto built = run_skav({"--dir", tmp_.file("vault"), "build", "--out-dir", tmp_.file("site")});
    ASSERT_EQ(built.status, 0) << built.err;
    build_err_ = built.err;
  }
  std::string page(const std::string& rel) const { return read_file(tmp_.file("site/" + rel)); }

  TempDir tmp_;
  std::string build_err_;
};

TEST_F(HelpVault, EveryReferenceOfTheSiteLeadsSomewhere) {
  EXPECT_EQ(crawl::broken_references(tmp_.file("site")), std::vector<std::string>{});
  // The linked files are published at their vault paths; a file no page
  // names is not, nor are the hook's fixtures or the theme's notes.
  for (const char* f : {"en/img/plot.png", "assets/photo.jpg", "assets/logo.svg", "docs/manual v2.pdf"})
    EXPECT_EQ(read_file(tmp_.file(std::string("site/") + f)), read_file(tmp_.file(std::string("vault/") + f))) << f;
  for (const char* f : {"private/unlinked.pdf", "tests/hook-fixtures", "_static/og-PROMPT.md"})
    EXPECT_FALSE(stdfs::exists(tmp_.file(std::string("site/") + f))) << f;
  EXPECT_EQ(page("pages.json").find("Fixture"), std::string::npos);
}

TEST_F(HelpVault, EmbedsAndLinksAsCheckResolvesThem) {
  const std::string home = page("en/home/index.html");
  struct Case {
    const char* what;
    const char* html;
  } cases[] = {
      {"image by name", R"(<img src="../../assets/logo.svg" alt="logo.svg" loading="lazy">)"},
      {"alt text and size",
       R"(<img src="../../assets/photo.jpg" alt="A photo" width="120" height="80" loading="lazy">)"},
      {"alt text that is no size", R"(<img src="../../assets/logo.svg" alt="a text with an x" loading="lazy">)"},
      {"width, by path", R"(<img src="../../en/img/plot.png" alt="plot.png" width="300" loading="lazy">)"},
      {"in a table, after \\|", R"(<img src="../../en/img/plot.png" alt="plot.png" width="40" loading="lazy">)"},
      {"Markdown image relative to the page", R"(<img src="../../en/img/plot.png" alt="The plot")"},
      {"Markdown link with an escape", R"(<a href="../../docs/manual%20v2.pdf">the manual</a>)"},
      {"attachment link",
       R"(<a href="../../docs/manual%20v2.pdf" class="link link-primary wikilink-file">manual v2.pdf</a>)"},
      {"attachment embed that is no image",
       R"(!<a href="../../docs/manual%20v2.pdf" class="link link-primary wikilink-file">)"},
      {"path below a top folder",
       R"(<a href="../../en/sync/security-and-privacy/index.html" class="link link-primary wikilink">)"},
      {"shared name, not dead", R"(class="link link-primary wikilink">Index</a>)"},
      {"shared name in a table", R"(class="link link-primary wikilink">the index</a>)"},
      {"code stays code", "<code>[[Nowhere]]</code>"},
  };
  for (const Case& c : cases) EXPECT_NE(home.find(c.html), std::string::npos) << c.what << "\n" << home;
  // The link with no page part ([[#Intro]]) lands on the page's heading;
  // no link is a missing-page link.
  EXPECT_NE(home.find(R"(<a href="#intro" class="link link-primary wikilink">#Intro</a>)"), std::string::npos) << home;
  EXPECT_EQ(home.find("wikilink-dead"), std::string::npos);
  // The page's own heading link makes no card of itself nor a backlink.
  EXPECT_EQ(home.find("data-target-href=\"../../en/home/index.html\""), std::string::npos);
  EXPECT_NE(home.find("data-target-href=\"../../en/sync/security-and-privacy/index.html\""), std::string::npos);
  // Two files share the name Index: each shows the cards of its own links.
  EXPECT_EQ(page("en/sync/index/index.html").find("transclusion-card"), std::string::npos);
  EXPECT_NE(page("de/sync/index/index.html").find("transclusion-card"), std::string::npos);
  // YAML escapes are UTF-8 in the description.
  EXPECT_NE(home.find("Sync\u00A0and\u00A0share"), std::string::npos);
}

// Two files share the name Index; Home's [[Index]] leads to one of them,
// and only that one lists Home among its backlinks.
TEST_F(HelpVault, ASharedNameListsBacklinksOnlyWhereTheLinksLead) {
  const std::string home = page("en/home/index.html");
  const std::string mark = "class=\"link link-primary wikilink\">Index</a>";
  const std::size_t at = home.find(mark);
  ASSERT_NE(at, std::string::npos) << home;
  const std::size_t href = home.rfind("href=\"../../", at);
  ASSERT_NE(href, std::string::npos);
  const std::string target = home.substr(href + 12, home.find('"', href + 12) - href - 12);
  ASSERT_TRUE(target == "de/sync/index/index.html" || target == "en/sync/index/index.html") << target;
  const std::string other = target[0] == 'd' ? "en/sync/index/index.html" : "de/sync/index/index.html";
  const std::string backlink = "<li class=\"skav-backlink\" data-slug=\"en&#x2f;home\">";
  EXPECT_NE(page(target).find(backlink), std::string::npos) << page(target);
  EXPECT_EQ(page(other).find(backlink), std::string::npos) << other;
}

TEST_F(HelpVault, SearchIndexCutsCjkWords) {
  const std::string index = page("search-index.json");
  for (const char* word : {"\"同期\"", "\"暗号\"", "\"同步\"", "\"数据\""})
    EXPECT_NE(index.find(word), std::string::npos) << word;
  EXPECT_EQ(index.find("\"データの同期と暗号化を設定します\""), std::string::npos);
}

TEST_F(HelpVault, ImagesShowAndSearchFindsCjkInBrowser) {
  SKAV_REQUIRE_BROWSER();
  auto server = testing::serve_dir(tmp_.file("site"));
  ASSERT_TRUE(server);
  const auto shown = testing::open_in_browser(
      {server->base + "en/home/index.html"},
      {.eval = "Promise.all(Array.from(document.querySelectorAll('main img')).map(function(i){"
               "return i.decode().then(function(){return i.naturalWidth;},function(){return 0;});}))",
       .wait_ms = 300});
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(shown[0].eval.is_array()) << json::to_compact(shown[0].eval).value_or("?");
  EXPECT_EQ(shown[0].eval.as_array().size(), 6u);  // logo.svg twice, photo, plot three times
  for (const auto& w : shown[0].eval.as_array()) EXPECT_GT(w.to_double(), 0) << "an image did not load";

  const auto searched =
      testing::open_in_browser({server->base + "index.html"},
                               {.scenario = std::string(SKAV_SOURCE_DIR) + "/tests/site/scenarios/search_cjk.mjs"});
  ASSERT_EQ(searched.size(), 1u);
  const json::Value& got = searched[0].scenario;
  ASSERT_TRUE(got.is_object()) << json::to_compact(got).value_or("?");
  const json::Value* pages = got.find("暗号化");
  ASSERT_TRUE(pages && pages->is_array()) << json::to_compact(got).value_or("?");
  std::set<std::string> names;
  for (const auto& p : pages->as_array()) names.insert(p.as_string());
  EXPECT_TRUE(names.count("同期の設定")) << json::to_compact(got).value_or("?");
}

// At 1280 px the sidebar sits beside the article and stays in view while
// a long page scrolls to its end.
TEST_F(HelpVault, SidebarStaysInViewWhileThePageScrolls) {
  SKAV_REQUIRE_BROWSER();
  auto server = testing::serve_dir(tmp_.file("site"));
  ASSERT_TRUE(server);
  const auto seen =
      testing::open_in_browser({server->base + "en/long-read/index.html"},
                               {.scenario = std::string(SKAV_SOURCE_DIR) + "/tests/site/scenarios/sidebar_scroll.mjs"});
  ASSERT_EQ(seen.size(), 1u);
  const json::Value& got = seen[0].scenario;
  ASSERT_TRUE(got.is_object()) << json::to_compact(got).value_or("?");
  const auto at = [&](const char* box, const char* edge) {
    const json::Value* b = got.find(box);
    const json::Value* v = b ? b->find(edge) : nullptr;
    return v ? v->to_double() : -1e9;
  };
  const double viewport = got.find("viewport") ? got.find("viewport")->to_double() : 0;
  EXPECT_GT(got.find("scrolled") ? got.find("scrolled")->to_double() : 0, viewport) << "the page scrolled";
  EXPECT_LE(at("last_paragraph", "bottom"), viewport + 1);
  EXPECT_GE(at("wordmark", "top"), 0) << json::to_compact(got).value_or("?");
  EXPECT_LE(at("wordmark", "bottom"), viewport);
  EXPECT_EQ(at("wordmark", "top"), at("wordmark_before", "top"));
}

}  // namespace
}  // namespace skav::site
