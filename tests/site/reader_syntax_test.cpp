// What vault authors write beyond CommonMark, as readers see it in a built
// site: callouts of every kind, folds and nesting, ==highlights==, images
// inside a line of text, and the site's search opened from disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "support/browser.hpp"
#include "support/files.hpp"
#include "support/run_skav.hpp"
#include "support/static_server.hpp"
#include "support/temp_dir.hpp"

namespace skav::site {
namespace {

using skav::testing::run_skav;
using skav::testing::TempDir;

// One piece of Markdown and what its page must and must not hold. absent defaults to empty, so a
// row can leave it out.
struct SyntaxCase {
  const char* markdown;
  std::vector<const char*> expected;  // in the page's article, in order
  std::vector<const char*> absent{};
};

// Besides the plain forms, the rows fix the fallbacks: hint is drawn as tip but titled Hint, an
// unknown kind becomes a note, and a callout without a title takes its kind's name. A minus gives
// closed details and a plus gives open ones. Equals signs mark a highlight only as a pair hugging
// the text, so spaced pairs, a==b and runs of three stay as written, as does anything in code.
const SyntaxCase kSyntaxCases[] = {
    {"> [!tip] Mind **this**\n> Body text\n",
     {R"(<div class="markdown-alert markdown-alert-tip">)",
      R"(<p class="markdown-alert-title">Mind <strong>this</strong></p>)", "Body text</p>", "</div>"},
     {"[!tip]", "<blockquote"}},
    {"> [!NOTE]\n> Plain\n",
     {R"(<div class="markdown-alert markdown-alert-note">)", R"(<p class="markdown-alert-title">Note</p>)"}},
    {"> [!hint]\n> Alias\n", {R"(markdown-alert-tip">)", ">Hint</p>"}},
    {"> [!Whatever] Odd kind\n> Body\n", {R"(markdown-alert-note">)", ">Odd kind</p>"}, {"[!"}},
    {"> [!faq]- Closed\n> Inside\n",
     {R"(<details class="markdown-alert markdown-alert-question">)",
      R"(<summary class="markdown-alert-title">Closed</summary>)", "Inside</p>", "</details>"},
     {" open>"}},
    {"> [!WARNING]+\n> Open\n",
     {R"(<details class="markdown-alert markdown-alert-warning" open>)",
      R"(<summary class="markdown-alert-title">Warning</summary>)"}},
    {"> [!danger] Only a title\n", {R"(markdown-alert-danger">)", ">Only a title</p>", "</div>"}},
    {"> [!note] Outer\n> > [!bug] Inner\n> > deep\n",
     {R"(markdown-alert-note">)", ">Outer</p>", R"(markdown-alert-bug">)", ">Inner</p>", "deep</p>", "</div>\n</div>"}},
    {"a ==marked== b\n", {"a <mark>marked</mark> b"}, {"=="}},
    {"*==in em==* and ==*em in*==\n", {"<em><mark>in em</mark></em> and <mark><em>em in</em></mark>"}},
    {"`==code==` and\n\n```\n==block==\n```\n", {"<code>==code==</code>", "==block==\n</code>"}, {"<mark>"}},
    {"== spaced == and a==b and ===run===\n", {"== spaced == and a==b and ===run==="}, {"<mark>"}},
};

// Cuts the article out so that matches elsewhere on the page do not count. Without both tags the
// whole page is returned, which keeps failure messages useful.
std::string reader_article_of(const std::string& html) {
  const std::size_t a = html.find("<article");
  const std::size_t b = html.find("</article>", a);
  return a == std::string::npos || b == std::string::npos ? html : html.substr(a, b - a);
}

TEST(ReaderSyntax, BuiltPagesDrawCalloutsAndHighlights) {
  TempDir tmp;
  // Every case becomes its own page, case0, case1 and so on, so a single build covers the table
  // and the index leads back to the row.
  for (std::size_t i = 0; i < std::size(kSyntaxCases); ++i)
    tmp.write("vault/case" + std::to_string(i) + ".md", "# Case\n\n" + std::string(kSyntaxCases[i].markdown));
  const auto r = run_skav({"--dir", tmp.file("vault"), "build", "--out-dir", tmp.file("site")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (std::size_t i = 0; i < std::size(kSyntaxCases); ++i) {
    const SyntaxCase& c = kSyntaxCases[i];
    const std::string body =
        reader_article_of(testing::read(tmp.file("site/case" + std::to_string(i) + "/index.html")));
    // Moves past each match, so the expected pieces must appear in order without overlapping. In
    // the first row the closing div has to come after the body text. A missing piece leaves the
    // position alone, and the later ones are still tried.
    std::size_t at = 0;
    for (const char* want : c.expected) {
      const std::size_t found = body.find(want, at);
      EXPECT_NE(found, std::string::npos) << c.markdown << "\nwants " << want << "\n" << body;
      if (found != std::string::npos) at = found + std::string_view(want).size();
    }
    // These are searched for in the whole article, regardless of where the expected pieces were
    // found.
    for (const char* not_here : c.absent)
      EXPECT_EQ(body.find(not_here), std::string::npos) << c.markdown << "\nholds " << not_here << "\n" << body;
  }
}

// Feeds both the geometry and the search tests. The icon stands in the middle of a sentence, and
// zebrafish occurs in Help only, so a hit for it can name no other page.
void reader_vault(const TempDir& tmp) {
  tmp.write("vault/Help.md",
            "# Help\n\nselect **[[Settings]]** ![[cog.svg#icon]]. You can also change it.\n\n"
            "> [!warning] Keep a backup\n> Before syncing anything.\n\nThe word zebrafish lives here.\n");
  tmp.write("vault/Settings.md", "# Settings\n\nNothing.\n");
  tmp.write("vault/cog.svg",
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><circle cx=\"8\" cy=\"8\" "
            "r=\"7\"/></svg>");
}

// The boxes a reader sees: the callout's border and fill, and the icon on
// the sentence's one line.
constexpr const char* kReaderGeometry = R"((() => {
  const box = document.querySelector("article .markdown-alert");
  const title = box && box.querySelector(".markdown-alert-title");
  const s = box ? getComputedStyle(box) : null;
  const img = document.querySelector("article p img");
  const p = img && img.closest("p");
  const line = p ? parseFloat(getComputedStyle(p).lineHeight) : 0;
  return {
    border: s ? parseFloat(s.borderLeftWidth) : 0,
    fill: s ? s.backgroundColor : "",
    title: title ? title.textContent : "",
    titleInside: !!(title && box.getBoundingClientRect().top <= title.getBoundingClientRect().top),
    imgDisplay: img ? getComputedStyle(img).display : "",
    paragraphLines: p && line ? Math.round(p.getBoundingClientRect().height / line) : 0,
    imgInLine: !!(img && p && img.getBoundingClientRect().top >= p.getBoundingClientRect().top &&
                  img.getBoundingClientRect().bottom <= p.getBoundingClientRect().bottom + 1),
  };
})())";

TEST(ReaderSyntax, CalloutIsABoxAndAnIconStaysInItsLine) {
  SKAV_REQUIRE_BROWSER();
  TempDir tmp;
  reader_vault(tmp);
  for (const char* theme : {"default", "docs"}) {
    // Each theme gets its own output folder, so one build's files cannot stand in for the other's.
    const std::string out = tmp.file(std::string("site-") + theme);
    const auto r = run_skav({"--dir", tmp.file("vault"), "build", "--theme", theme, "--out-dir", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto reports =
        testing::open_in_browser({out + "/help/index.html"}, {.eval = kReaderGeometry, .wait_ms = 200});
    ASSERT_EQ(reports.size(), 1u);
    const json::Value& v = reports[0].eval;
    // The lookups below dereference what find() returns, so a result that is not an object has to
    // stop the test here.
    ASSERT_TRUE(v.is_object()) << theme;
    EXPECT_GE(v.find("border")->to_double(), 2) << theme;
    // This is how a browser reports a transparent background; the callout must have a fill of its
    // own.
    EXPECT_NE(v.find("fill")->as_string(), "rgba(0, 0, 0, 0)") << theme;
    EXPECT_EQ(v.find("title")->as_string(), "Keep a backup") << theme;
    // True when the title's top edge is not above that of the box.
    EXPECT_TRUE(v.find("titleInside")->as_bool()) << theme;
    EXPECT_EQ(v.find("imgDisplay")->as_string(), "inline") << theme;
    // The script divides the paragraph's height by its line height and rounds. An icon set as a
    // block would push the sentence onto further lines and raise the number.
    EXPECT_EQ(v.find("paragraphLines")->to_double(), 1) << theme;
    EXPECT_TRUE(v.find("imgInLine")->as_bool()) << theme;
  }
}

// Types a word into the palette and reads what it lists.
constexpr const char* kReaderSearch = R"((async () => {
  openSearch();
  const input = document.getElementById("search-input");
  input.value = "zebrafish";
  input.dispatchEvent(new Event("input", {bubbles: true}));
  for (let i = 0; i < 40; i++) {
    await new Promise((r) => setTimeout(r, 100));
    const text = document.getElementById("search-results").innerText;
    if (text && !/Searching|Loading/.test(text)) return text;
  }
  return document.getElementById("search-results").innerText;
})())";

TEST(ReaderSyntax, SiteSearchWorksOpenedFromDiskInBothThemes) {
  SKAV_REQUIRE_BROWSER();
  TempDir tmp;
  reader_vault(tmp);
  for (const char* theme : {"default", "docs"}) {
    const std::string out = tmp.file(std::string("site-") + theme);
    const auto r = run_skav({"--dir", tmp.file("vault"), "build", "--theme", theme, "--out-dir", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The page is given as a file path, with no server involved. It starts from Settings, which
    // does not hold the word, so Help has to come from the search index. The script polls the
    // result list up to 40 times, 100 ms apart, until it shows something other than a loading
    // message.
    const auto reports = testing::open_in_browser({out + "/settings/index.html"}, {.eval = kReaderSearch});
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0].eval.is_string()) << theme;
    EXPECT_NE(reports[0].eval.as_string().find("Help"), std::string::npos)
        << theme << ": " << reports[0].eval.as_string();
    // Checked before the index is deleted below, so it covers only the working search.
    EXPECT_TRUE(reports[0].page_errors.empty()) << theme;

    // Without its index the palette says so instead of "No results".
    std::filesystem::remove_all(out + "/_search");
    // The same page and script are used again, so the missing index folder is the only difference
    // between the two runs.
    const auto bare = testing::open_in_browser({out + "/settings/index.html"}, {.eval = kReaderSearch});
    ASSERT_EQ(bare.size(), 1u);
    ASSERT_TRUE(bare[0].eval.is_string()) << theme;
    EXPECT_NE(bare[0].eval.as_string().find("Search is unavailable"), std::string::npos)
        << theme << ": " << bare[0].eval.as_string();
  }
}

TEST(ReaderSyntax, RightToLeftPagesSayTheirLanguage) {
  TempDir tmp;
  // Language comes from three places in this vault: the folder table here for ar and zh-TW, the
  // front matter for Hebrew.md, and the default for Plain.md.
  tmp.write("vault/.skav/config.toml", "[vault.languages]\nar = \"ar\"\n\"zh-TW\" = \"zh-TW\"\n");
  tmp.write("vault/ar/Home.md", "# مرحبا\n\nنص عربي طويل.\n");
  tmp.write("vault/zh-TW/Home.md", "# 首頁\n\n同步\n");
  tmp.write("vault/Hebrew.md", "---\nlang: he\n---\n# שלום\n\nטקסט\n");
  tmp.write("vault/Plain.md", "# Plain\n\nWords.\n");
  const std::string out = tmp.file("site");
  const auto r = run_skav({"--dir", tmp.file("vault"), "build", "--out-dir", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // For left-to-right pages the text runs straight from lang to data-theme, so a dir attribute
  // between them would fail the match. The folder's slug is lower case, zh-tw, while the lang
  // value keeps the case of the config.
  const std::pair<const char*, const char*> cases[] = {{"ar/home", "<html lang=\"ar\" dir=\"rtl\""},
                                                       {"zh-tw/home", "<html lang=\"zh-TW\" data-theme"},
                                                       {"hebrew", "<html lang=\"he\" dir=\"rtl\""},
                                                       {"plain", "<html lang=\"en\" data-theme"}};
  for (const auto& [page, head] : cases)
    EXPECT_NE(testing::read(out + "/" + page + "/index.html").find(head), std::string::npos) << page;

  // Placed after the checks on the files, which need no browser and so run first.
  SKAV_REQUIRE_BROWSER();
  // The markup was checked above; this asks for the computed direction of a paragraph, which a
  // stylesheet could still override.
  const auto reports = testing::open_in_browser(
      {out + "/ar/home/index.html", out + "/plain/index.html"},
      {.eval = "[document.documentElement.lang, getComputedStyle(document.querySelector('article p')).direction]"});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(json::to_compact(reports[0].eval).value_or(""), R"(["ar","rtl"])");
  EXPECT_EQ(json::to_compact(reports[1].eval).value_or(""), R"(["en","ltr"])");
}

// A card reads as the page does: its rule blocks left out, its
// highlights drawn.
TEST(ReaderSyntax, CardsLeaveOutRuleBlocksAndDrawHighlights) {
  TempDir tmp;
  // Both tvl and torvane fences count as rule blocks. The js fence is there to show that other
  // code stays in the card.
  tmp.write("vault/Rules.md",
            "# Rules\n\nIntro ==bright== words.\n\n```tvl\nrule a: x -> y.\n```\n\n"
            "```torvane\nrule b: y -> z.\n```\n\n```js\nkept();\n```\n\nAfter the rules.\n");
  tmp.write("vault/Host.md", "# Host\n\n![[Rules]]\n");
  const auto r = run_skav({"--dir", tmp.file("vault"), "build", "--out-dir", tmp.file("site")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string html = testing::read(tmp.file("site/host/index.html"));
  const std::size_t at = html.find("tc-excerpt");
  ASSERT_NE(at, std::string::npos) << html;
  // Runs from the excerpt's class name to the first closing div, so text after the card cannot
  // satisfy or spoil the checks.
  const std::string card = html.substr(at, html.find("</div>", at) - at);
  for (const char* want : {"Intro <mark>bright</mark> words.", "kept();", "After the rules."})
    EXPECT_NE(card.find(want), std::string::npos) << want << "\n" << card;
  // language-tvl catches an emptied code block left behind, and the equals signs catch a highlight
  // that was not drawn.
  for (const char* not_here : {"rule a", "rule b", "language-tvl", "=="})
    EXPECT_EQ(card.find(not_here), std::string::npos) << not_here << "\n" << card;
}

// The sidebar under five folders: the deepest folder's row, its chevron
// at its end, inside the sidebar; the long title cut with an ellipsis.
constexpr const char* kDeepSidebar = R"((() => {
  const side = document.querySelector(".skav-sidebar").getBoundingClientRect();
  const rows = document.querySelectorAll("#skav-sidebar-tree summary");
  const row = rows[rows.length - 1], box = row.getBoundingClientRect();
  const a = document.querySelector("#skav-sidebar-tree a.active"), ab = a.getBoundingClientRect();
  return {
    rowInside: box.left >= side.left && box.right <= side.right && row.scrollWidth <= row.clientWidth,
    chevronShrinks: getComputedStyle(row, "::after").flexShrink,
    titleInside: ab.right <= side.right,
    titleOverflow: getComputedStyle(a).textOverflow,
    titleCut: a.scrollWidth > a.clientWidth,
  };
})())";

TEST(ReaderSyntax, DeepFoldersStayInsideTheSidebar) {
  SKAV_REQUIRE_BROWSER();
  TempDir tmp;
  // Five folders deep with a long file name, to strain the row's indentation and the title's width
  // at once. The slug in the path below is the name in lower case with hyphens for spaces.
  tmp.write("vault/a/b/c/d/e/A very long page title that goes on and on past the edge.md", "# Deep\n\nx\n");
  const auto r = run_skav({"--dir", tmp.file("vault"), "build", "--out-dir", tmp.file("site")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto reports = testing::open_in_browser(
      {tmp.file("site/a/b/c/d/e/a-very-long-page-title-that-goes-on-and-on-past-the-edge/index.html")},
      {.eval = kDeepSidebar});
  ASSERT_EQ(reports.size(), 1u);
  // The keys are in alphabetical order here, not in the order the script lists them. A flexShrink
  // of 0 means the chevron keeps its size when the row gets tight, and titleCut together with
  // titleInside means the title is clipped instead of running out of the sidebar.
  EXPECT_EQ(json::to_compact(reports[0].eval).value_or(""),
            R"({"chevronShrinks":"0","rowInside":true,"titleCut":true,"titleInside":true,"titleOverflow":"ellipsis"})");
}

// The card text under the floating Graph pill, at the browser's 1280×800.
constexpr const char* kTextUnderPill = R"((() => {
  const b = document.getElementById("skav-graph-widget-launcher");
  const r = b.getBoundingClientRect();
  const hits = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim() || b.contains(n)) continue;
    const el = n.parentElement;
    if (!el.closest(".skav-index-card, .transclusion-card")) continue;
    const range = document.createRange(); range.selectNodeContents(n);
    for (const t of range.getClientRects())
      if (t.left < r.right && t.right > r.left && t.top < r.bottom && t.bottom > r.top) hits.push(n.textContent.trim().slice(0, 30));
  }
  return { shown: getComputedStyle(b).display, box: [r.left, r.top, r.right, r.bottom], w: innerWidth, h: innerHeight, hits };
})())";

TEST(ReaderSyntax, TheGraphPillCoversNoCardText) {
  SKAV_REQUIRE_BROWSER();
  TempDir tmp;
  std::string many = "# Many\n\n";
  // Eight embedded pages, each with text long enough to wrap, fill the page with cards that the
  // pill could cover.
  for (int i = 1; i <= 8; ++i) {
    tmp.write("vault/P" + std::to_string(i) + ".md",
              "# P" + std::to_string(i) + "\n\nWords of page " + std::to_string(i) +
                  " that run long enough to wrap across the card and fill a few lines of the excerpt box.\n");
    many += "![[P" + std::to_string(i) + "]]\n\n";
  }
  tmp.write("vault/Many.md", many);
  const auto r = run_skav({"--dir", tmp.file("vault"), "build", "--out-dir", tmp.file("site")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The script compares the box of each line of card text with the pill's box. Edges that merely
  // touch do not count, and the first 30 characters of an overlapping text are kept to name it.
  const auto reports = testing::open_in_browser({tmp.file("site/many/index.html")}, {.eval = kTextUnderPill});
  ASSERT_EQ(reports.size(), 1u);
  const json::Value& v = reports[0].eval;
  ASSERT_TRUE(v.is_object());
  // Without this the next check could pass for the wrong reason: a pill that is not displayed has
  // an empty box and overlaps nothing.
  EXPECT_EQ(v.find("shown")->as_string(), "flex");
  // On failure the whole result is printed, including the pill's box and the window size, which
  // shows where the overlap was.
  EXPECT_EQ(json::to_compact(*v.find("hits")).value_or(""), "[]") << json::to_compact(v).value_or("");
}

TEST(ReaderSyntax, AHeadingReachedInPlaceIsTheTarget) {
  SKAV_REQUIRE_BROWSER();
  TempDir tmp;
  tmp.write("vault/Start.md", "# Start\n\nGo to [[Other#Second Part]].\n");
  tmp.write("vault/Other.md", "# Other\n\nOpening.\n\n## Second Part\n\nThere.\n");
  const auto r = run_skav({"--dir", tmp.file("vault"), "build", "--out-dir", tmp.file("site")});
  ASSERT_EQ(r.status, 0) << r.err;
  // This test goes over HTTP, unlike the ones above that open files from disk. The base address is
  // joined directly to the page's path.
  auto server = testing::serve_dir(tmp.file("site"));
  ASSERT_TRUE(server);
  const auto reports =
      testing::open_in_browser({server->base + "start/index.html"},
                               {.scenario = std::string(SKAV_SOURCE_DIR) + "/tests/site/scenarios/spa_target.mjs"});
  ASSERT_EQ(reports.size(), 1u);
  // The hash alone would not be enough: changing the address with pushState does not update the
  // CSS :target, so the heading is checked separately from the address.
  EXPECT_EQ(json::to_compact(reports[0].scenario).value_or(""),
            R"({"hash":"#second-part","inPlace":true,"target":"second-part"})");
}

}  // namespace
}  // namespace skav::site
