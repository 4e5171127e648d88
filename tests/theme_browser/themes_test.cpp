// The docs, minimal and fountain themes render the home, folder, page and
// fallback pages of a small vault whose names and texts hold markup: every
// page passes tidy and opens in headless chromium without console errors,
// trap calls or requests that leave the machine; the search palette shows
// hostile names as text; the docs table of contents and the minimal
// layout follow the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "support/browser.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

using engine::render_folder;
using engine::render_index;
using engine::render_login;
using engine::render_page;

// Drives both the loop in the tidy test and the parameterised browser suite, so a theme added here
// gets both. The entries also become test names.
const char* const kThemes[] = {"docs", "minimal", "fountain"};

// Holds finished HTML, passed as the page content. Only the h1 has an id, which lets the table of
// contents test see both a given anchor and generated ones. The script tag is already escaped here
// and must stay text.
const char* const kMarkdown =
    "<h1 id=\"top\">Alice</h1>\n<p>See <a class=\"wikilink\" href=\"/scripts/opening/\">Opening</a> and "
    "<a class=\"wikilink link-error wikilink-dead\" href=\"/gone/\">Gone</a>.</p>\n<h2>Plan</h2>\n"
    "<pre><code>x &lt; y</code></pre>\n<h3>Steps</h3>\n<p>&lt;script&gt;__skav_trap(5)&lt;/script&gt;</p>\n";

const char* const kCards =
    "<div class=\"transclusion-card\" data-target-href=\"/scripts/opening/\"><a class=\"tc-title\" "
    "href=\"/scripts/opening/\">Opening</a><div class=\"tc-excerpt\">INT. OFFICE</div></div>";

// Collects the folder's pages from the site by slug prefix. The slash in "scripts/" keeps out a
// page whose slug merely begins with the same letters. The drafts subfolder is made up here, with
// a count of one for the singular wording test.
ctx::FolderContext scripts_folder(const ThemeSite& s) {
  ctx::FolderContext f;
  f.name = "scripts";
  f.slug = "scripts";
  f.breadcrumbs = {};
  f.subfolders = {{.name = "drafts", .slug = "scripts/drafts", .page_count = 1}};
  for (const auto& p : s.site().site().pages)
    if (p.slug.starts_with("scripts/")) f.pages.push_back(p);
  // Taken after the loop, so that the total agrees with the pages collected.
  f.total_pages = f.pages.size();
  return f;
}

// Adds the same set of pages for whichever theme the site was made with. Files under _serve/ are
// the ones the browser test opens through the server; it opens the others from disk. Several tests
// rely on exact details set here, such as backlink counts, cards and missing headings.
void build_theme(ThemeSite& s) {
  const auto& r = s.renderer();
  const auto& sv = s.site();
  s.add("index.html", render_index(r, sv, "build"));
  s.add("scripts/index.html", render_folder(r, sv, scripts_folder(s), "build"));
  // The source text carries a raw script tag, unlike the escaped one in the content, so a theme
  // that embeds the source must escape it itself.
  ctx::PageContext alice = page_context("Alice", "alice", kMarkdown, "# Alice\n\n<script>__skav_trap(6)</script>\n");
  // One backlink counts two and the other one, because the minimal theme must print a count only
  // above one. The hostile title also tests escaping in the backlink list.
  alice.backlinks = {{.title = kHostile, .slug = "scripts/hostile", .line = 3, .count = 2, .since = std::nullopt},
                     {.title = "Finale", .slug = "scripts/finale", .line = 1, .count = 1, .since = std::nullopt}};
  // Only this page gets cards; the hostile page below has none and serves as the case without a
  // panel.
  alice.transclusion_cards = kCards;
  s.add("alice/index.html", render_page(r, sv, alice, "build"));
  s.add("_serve/alice.html", render_page(r, sv, alice, "serve"));
  // Has no heading on purpose: the docs theme must then show its "No headings" text.
  ctx::PageContext plain =
      page_context(kHostile, "scripts/hostile", "<p>No headings here.</p>\n", "No headings here.\n");
  s.add("scripts/hostile/index.html", render_page(r, sv, plain, "build"));
  ctx::PageContext opening = page_context("Opening", "scripts/opening", fountain_html("INT. OFFICE - DAY\n\nRain.\n"),
                                          "INT. OFFICE - DAY\n\nRain.\n");
  s.add("scripts/opening/index.html", render_page(r, sv, opening, "build"));
  s.add("_serve/login.html", render_login(r, kHostile));
}

TEST(AlternativeThemes, EveryPagePassesTidyAndKeepsMarkupAsText) {
  SKAV_REQUIRE_TIDY();
  for (const char* theme : kThemes) {
    ThemeSite s(theme);
    build_theme(s);
    for (const std::string& rel : s.built()) {
      // Comparing with "" instead of testing for emptiness makes a failure print the errors
      // themselves.
      EXPECT_EQ(html_errors(s.root() + "/" + rel), "") << theme << " " << rel;
      const std::string html = s.read(rel);
      // Searches the whole file, inline scripts included, so data embedded for the palette may not
      // hold the raw tag either. An escaped "&lt;img src=x" does not match.
      EXPECT_EQ(html.find("<img src=x"), std::string::npos) << theme << " " << rel;
      EXPECT_EQ(html.find("<script>__skav_trap"), std::string::npos) << theme << " " << rel;
      // Nothing is fetched from another origin.
      EXPECT_EQ(html.find("src=\"http"), std::string::npos) << theme << " " << rel;
      // The prefix matches http and https alike, and it covers ordinary links as well as
      // stylesheets.
      EXPECT_EQ(html.find("href=\"http"), std::string::npos) << theme << " " << rel;
    }
  }
}

// Holds no state: each test builds its own site for the theme named by its parameter.
class ThemeInBrowser : public ::testing::TestWithParam<const char*> {};

TEST_P(ThemeInBrowser, PagesOpenCleanly) {
  SKAV_REQUIRE_BROWSER();
  const char* theme = GetParam();
  ThemeSite s(theme);
  build_theme(s);
  auto server = start_standin(s.root());
  ASSERT_TRUE(server);
  // Kept in the same order as s.built(), because the loop below uses one index for the reports and
  // the file names.
  std::vector<std::string> targets;
  for (const std::string& rel : s.built())
    targets.push_back(rel.starts_with("_serve/") ? server->base + rel : s.root() + "/" + rel);
  // Open the palette, type two letters of the hostile name and report what
  // it shows.
  const auto reports = open_in_browser(
      targets, {.eval = "(async function(){var open=window.openSearch||window.spOpenSearch;if(!open)return null;open();"
                        "var i=document.querySelector('input[id$=\"search-input\"]');i.value='im';"
                        "i.dispatchEvent(new Event('input'));await new Promise(function(r){setTimeout(r,100);});"
                        "var l=document.querySelector('[id$=\"search-results\"]');"
                        "return {text:l.textContent,imgs:l.querySelectorAll('img').length,"
                        "links:l.querySelectorAll('a').length};})()",
                .wait_ms = 200});
  // Must stop the test on a mismatch, since the loop would otherwise pair reports with the wrong
  // files or read past the end of the list.
  ASSERT_EQ(reports.size(), targets.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& rep = reports[i];
    const std::string& rel = s.built()[i];
    EXPECT_TRUE(rep.console_errors.empty()) << rel << ": " << rep.console_errors.front();
    EXPECT_TRUE(rep.page_errors.empty()) << rel << ": " << rep.page_errors.front();
    EXPECT_TRUE(rep.executed.empty()) << rel << ": " << rep.executed.front();
    EXPECT_TRUE(rep.blocked.empty()) << rel << ": " << rep.blocked.front();
    // The four checks above apply to every page, the palette checks only to the served Alice page.
    // Where a page defines neither open function, the evaluated script returns null and there is
    // nothing to inspect.
    if (!rel.starts_with("_serve/alice")) continue;
    // The server inlines the page list: the hostile name matches as text.
    const json::Value* text = rep.eval.find("text");
    ASSERT_TRUE(text && text->is_string());
    // textContent returns decoded characters, so finding the tag here means that it was displayed
    // as text. The typed "im" matches inside "<img", and the two checks below confirm that a
    // result is listed and that no image element was created.
    EXPECT_NE(text->as_string().find("<img src=x"), std::string::npos) << text->as_string();
    EXPECT_EQ(member(rep.eval, "imgs").to_double(), 0);
    EXPECT_GE(member(rep.eval, "links").to_double(), 1);
  }
}

// Under the server, Save sends the editor's whole text to the page's own
// path as plain text, with the session's CSRF token from its cookie.
TEST_P(ThemeInBrowser, SaveSendsTheTextWithTheCsrfToken) {
  SKAV_REQUIRE_BROWSER();
  ThemeSite s(GetParam());
  build_theme(s);
  auto server = start_standin(s.root());
  ASSERT_TRUE(server);
  // The scenario script works the editor and hands back an object with the "editing" flag and the
  // list of "saves" checked below.
  const auto reports =
      open_in_browser({server->base + "_serve/alice.html"},
                      {.scenario = std::string(SKAV_SOURCE_DIR) + "/tests/theme_browser/save_scenario.mjs"});
  ASSERT_EQ(reports.size(), 1u);
  const auto& rep = reports[0];
  EXPECT_TRUE(rep.page_errors.empty()) << rep.page_errors.front();
  EXPECT_TRUE(rep.executed.empty()) << rep.executed.front();
  ASSERT_TRUE(rep.scenario.is_object());
  EXPECT_EQ(member(rep.scenario, "editing"), json::Value(true));
  const json::Value* saves = rep.scenario.find("saves");
  ASSERT_TRUE(saves && saves->is_array());
  // Exactly one request: a save sent twice fails here, and the check also protects the [0] that
  // follows.
  ASSERT_EQ(saves->as_array().size(), 1u);
  const json::Value& save = saves->as_array()[0];
  // Returns "<missing>" for an absent or non-string member, so the comparison fails with a clear
  // message instead of dereferencing null.
  auto field = [&](const char* k) {
    const json::Value* v = save.find(k);
    return v && v->is_string() ? v->as_string() : "<missing>";
  };
  EXPECT_EQ(field("path"), "/_serve/alice.html");
  EXPECT_EQ(field("type"), "text/plain; charset=utf-8");
  // The plus sign must arrive unchanged; form-style decoding would turn it into a space.
  EXPECT_EQ(field("csrf"), "t0k+en");
  // Markup and the final newline must arrive exactly as typed, neither escaped nor trimmed.
  EXPECT_EQ(field("body"), "New <b>text</b>\n");
}

// Names each run after its theme, as in PagesOpenCleanly/docs, instead of by index. GoogleTest
// accepts only letters, digits and underscores in such names, so a theme with a hyphen would need
// converting here.
INSTANTIATE_TEST_SUITE_P(AlternativeThemes, ThemeInBrowser, ::testing::ValuesIn(kThemes),
                         [](const auto& info) { return std::string(info.param); });

// The script joins one entry per link, made of the item's class, href and text. With no links the
// joined string is empty, hence false in JavaScript, and the navigation's own text is returned
// instead. The h1 keeps its id "top", while Plan and Steps, which have none, get h-1 and h-2.
TEST(DocsTheme, TableOfContentsFollowsTheHeadings) {
  SKAV_REQUIRE_BROWSER();
  ThemeSite s("docs");
  build_theme(s);
  const auto reports = open_in_browser(
      {s.root() + "/alice/index.html", s.root() + "/scripts/hostile/index.html"},
      {.eval =
           "(function(){var n=document.getElementById('toc-nav');return Array.prototype.map.call("
           "n.querySelectorAll('a.toc-link'),function(a){return a.parentNode.className+' '+a.getAttribute('href')+' '"
           "+a.textContent;}).join('|')||n.textContent;})()"});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].eval.as_string(),
            "toc-item toc-h1 #top Alice|toc-item toc-h2 #h-1 Plan|toc-item toc-h3 #h-2 Steps");
  EXPECT_EQ(reports[1].eval.as_string(), "No headings");
}

// Reads the built files as text and needs no browser. Alice has cards and so gets the panel and
// the fluid layout; the hostile page must have neither.
TEST(MinimalTheme, PanelOnlyWithCardsAndCountsOnlyAboveOne) {
  ThemeSite s("minimal");
  build_theme(s);
  const std::string with = s.read("alice/index.html");
  const std::string without = s.read("scripts/hostile/index.html");
  EXPECT_NE(with.find("class=\"page-with-panel\""), std::string::npos);
  EXPECT_NE(with.find("class=\"main-content-fluid\""), std::string::npos);
  EXPECT_NE(with.find("×2</span>"), std::string::npos);
  EXPECT_EQ(with.find("×1"), std::string::npos);
  EXPECT_EQ(without.find("<aside class=\"transclusion-panel\""), std::string::npos);
  // The closing quote matters: without it the search would also accept "main-content-fluid".
  EXPECT_NE(without.find("<main class=\"main-content\">"), std::string::npos);
  // The index is rendered from the site alone, so these link counts come from the fixture and not
  // from the backlinks set in build_theme.
  EXPECT_NE(s.read("index.html").find("1 out · 2 in"), std::string::npos);
}

TEST(FountainTheme, CountsReadInTheSingularExactlyAtOne) {
  ThemeSite s("fountain");
  build_theme(s);
  // Two pages in scripts/ (and the hostile one), one subfolder.
  EXPECT_NE(s.read("scripts/index.html").find("3 pages, 1 subfolder</p>"), std::string::npos);
  // The closing tag right after the word is what proves the singular, since "1 pages</span>" would
  // not match. The count is the one set in scripts_folder.
  EXPECT_NE(s.read("scripts/index.html").find("<span class=\"fn-sub-count\">1 page</span>"), std::string::npos);
  // Counts the whole site, three of whose pages are the ones under scripts/.
  EXPECT_NE(s.read("index.html").find("5 pages</p>"), std::string::npos);
}

}  // namespace
}  // namespace skav::testing
