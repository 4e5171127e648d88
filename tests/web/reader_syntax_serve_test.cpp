// The new page syntax drawn alike by `build` and `serve`: callouts, folds,
// nesting and highlights in the body, section and block embeds (and a
// section the page lacks) in the page's cards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "http_get.hpp"
#include "serve_process.hpp"
#include "support/browser.hpp"
#include "support/files.hpp"
#include "support/run_skav.hpp"
#include "support/static_server.hpp"
#include "support/temp_dir.hpp"

namespace skav::web {
namespace {

using skav::testing::run_skav;
using skav::testing::ServeProcess;
using skav::testing::TempDir;

constexpr const char* kPage =
    "# Reader\n\n"
    "> [!tip]- Folded **tip**\n> Inside the fold\n\n"
    "> [!note] Outer\n> > [!danger] Inner\n> > deep\n\n"
    "A ==marked *word*== but `==code==`.\n\n"
    "![[Other#Second Part]]\n\n![[Other^b7]]\n\n![[Other#Nowhere]]\n";

constexpr const char* kOther =
    "# Other\n\nOpening words.\n\n## Second Part\n\nSection words.\n\n### Below\n\nStill in.\n\n"
    "## Third\n\nThird words.\n\nBlock words ^b7\n";

// Each in order in the page, as either front draws it.
const std::vector<std::string> kExpected = {
    R"(<details class="markdown-alert markdown-alert-tip">)",
    R"(<summary class="markdown-alert-title">Folded <strong>tip</strong></summary>)",
    "Inside the fold</p>",
    "</details>",
    R"(<div class="markdown-alert markdown-alert-note">)",
    R"(<p class="markdown-alert-title">Outer</p>)",
    R"(<div class="markdown-alert markdown-alert-danger">)",
    "deep</p>",
    "</div>\n</div>",
    "A <mark>marked <em>word</em></mark> but <code>==code==</code>.",
    // The cards: the section to the next heading of its level, the block,
    // the missing section said plainly.
    R"(class="tc-title">Other › Second Part</a>)",
    "Section words.",
    "Still in.",
    R"(class="tc-title">Other ^b7</a>)",
    "Block words",
    R"(class="tc-title">Other › Nowhere</a>)",
    R"(<span class="link-error wikilink-dead tc-missing-place">(no section “Nowhere” on this page)</span>)",
};

void expect_in_order(const std::string& html, const std::string& front) {
  std::size_t at = 0;
  for (const std::string& want : kExpected) {
    const std::size_t found = html.find(want, at);
    EXPECT_NE(found, std::string::npos) << front << " wants, after byte " << at << ": " << want;
    if (found != std::string::npos) at = found + want.size();
  }
  // The section card stops at the next heading of its level.
  const std::size_t card = html.find("Other › Second Part");
  const std::size_t next = html.find("tc-title", card + 1);
  ASSERT_NE(card, std::string::npos) << front;
  EXPECT_EQ(html.substr(card, next - card).find("Third words"), std::string::npos) << front;
}

TEST(ReaderSyntaxServe, BuildAndServeDrawTheNewSyntaxAlike) {
  TempDir tmp;
  tmp.write("vault/Reader.md", kPage);
  tmp.write("vault/Other.md", kOther);
  const auto built = run_skav({"--dir", tmp.file("vault"), "build", "--out-dir", tmp.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;
  expect_in_order(testing::read(tmp.file("site/reader/index.html")), "build");

  ServeProcess serve(tmp.file("vault"));
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const auto got = testing::http_get(*port, "/reader/");
  ASSERT_EQ(got.status, 200) << got.body;
  expect_in_order(got.body, "serve");

  // The search page keeps the words asked for: the palette opens on them.
  const auto search = testing::http_get(*port, "/_search?q=apple%20pie");
  EXPECT_EQ(search.status, 303);
  EXPECT_EQ(search.header("Location").value_or(""), "/?q=apple%20pie");
}

// A page whose every section holds the word, twice over, and two more
// pages that hold it once.
void palette_vault(const TempDir& tmp) {
  std::string many = "# Callouts\n\n";
  for (int i = 0; i < 8; ++i) many += "## Kind " + std::to_string(i) + "\n\nA callout box.\n\nA callout box.\n\n";
  tmp.write("vault/Callouts.md", many);
  tmp.write("vault/Boxes.md", "# Boxes\n\nEvery callout is a box.\n");
  tmp.write("vault/Notes/Boxes.md", "# Boxes\n\nEvery callout is a box.\n");
}

// Types a word into the palette and reads its rows as a reader sees them.
constexpr const char* kPaletteRows = R"((async () => {
  openSearch();
  const input = document.getElementById("search-input");
  input.value = "callout";
  input.dispatchEvent(new Event("input", {bubbles: true}));
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 100));
    if (document.querySelector("#search-results .search-result .context")) break;
  }
  return Array.from(document.querySelectorAll("#search-results .search-result"))
    .map((a) => a.innerText.replace(/\s+/g, " ").trim());
})())";

void expect_one_row_a_page(const json::Value& rows, const std::string& front) {
  ASSERT_TRUE(rows.is_array()) << front;
  const std::string all = json::to_compact(rows).value_or("");
  std::vector<std::string> seen;
  int callouts = 0;
  for (const json::Value& row : rows.as_array()) {
    const std::string text = row.is_string() ? row.as_string() : "";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << front << " repeats a row: " << all;
    seen.push_back(text);
    if (text.starts_with("Callouts")) ++callouts;
  }
  EXPECT_EQ(callouts, 1) << front << ": " << all;
  // The two pages named Boxes are both there, told apart.
  EXPECT_EQ(seen.size(), 3u) << front << ": " << all;
}

TEST(ReaderSyntaxServe, ThePaletteShowsOneRowAPage) {
  SKAV_REQUIRE_BROWSER();
  TempDir tmp;
  palette_vault(tmp);
  for (const char* theme : {"default", "docs"}) {
    const std::string out = tmp.file(std::string("site-") + theme);
    const auto built = run_skav({"--dir", tmp.file("vault"), "build", "--theme", theme, "--out-dir", out});
    ASSERT_EQ(built.status, 0) << built.err;
    const auto reports = testing::open_in_browser({out + "/boxes/index.html"}, {.eval = kPaletteRows});
    ASSERT_EQ(reports.size(), 1u);
    expect_one_row_a_page(reports[0].eval, std::string("build ") + theme);
  }
  ServeProcess serve(tmp.file("vault"));
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const auto reports =
      testing::open_in_browser({"http://127.0.0.1:" + std::to_string(*port) + "/boxes/"}, {.eval = kPaletteRows});
  ASSERT_EQ(reports.size(), 1u);
  expect_one_row_a_page(reports[0].eval, "serve");
}

// Types a query into the palette and reads what it marks in each row's
// context, as a reader sees it.
std::string marks_for(const std::string& query) {
  return R"((async () => {
  openSearch();
  const input = document.getElementById("search-input");
  input.value = )" +
         json::to_compact(json::Value(query)).value_or("\"\"") + R"(;
  input.dispatchEvent(new Event("input", {bubbles: true}));
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 100));
    if (document.querySelector("#search-results .search-result .context")) break;
  }
  return Array.from(document.querySelectorAll("#search-results .search-result .context"))
    .map((c) => Array.from(c.querySelectorAll("mark.sr-match")).map((m) => m.innerText).join("|"));
})())";
}

// A quoted phrase is marked as the search matched it, its words together
// whatever blank or punctuation stands between them, and never a word of
// it alone; a word outside the quotes is marked on its own.
TEST(ReaderSyntaxServe, ThePaletteMarksAPhraseAsTheSearchMatchedIt) {
  SKAV_REQUIRE_BROWSER();
  TempDir tmp;
  tmp.write("vault/Guide.md", "# Guide\n\nLinks stay internal here: see Internal links, or internal-links.\n");
  struct Case {
    std::string query;
    std::string marks;  // of the one row's context
  };
  const std::vector<Case> cases = {
      {"\"internal links\"", "Internal links|internal-links"},
      {"\"internal links\" stay", "stay|Internal links|internal-links"},
  };
  const std::string out = tmp.file("site");
  const auto built = run_skav({"--dir", tmp.file("vault"), "build", "--out-dir", out});
  ASSERT_EQ(built.status, 0) << built.err;
  // The built site over HTTP, so that the palette reads the pages'
  // sections for its rows.
  const auto site = testing::serve_dir(out);
  ASSERT_TRUE(site);
  ServeProcess serve(tmp.file("vault"));
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  for (const Case& c : cases) {
    for (const std::string& target :
         {site->base + "guide/index.html", "http://127.0.0.1:" + std::to_string(*port) + "/guide/"}) {
      SCOPED_TRACE(c.query + " on " + target);
      const auto reports = testing::open_in_browser({target}, {.eval = marks_for(c.query)});
      ASSERT_EQ(reports.size(), 1u);
      ASSERT_TRUE(reports[0].eval.is_array()) << json::to_compact(reports[0].eval).value_or("");
      ASSERT_EQ(reports[0].eval.as_array().size(), 1u) << json::to_compact(reports[0].eval).value_or("");
      EXPECT_EQ(reports[0].eval.as_array()[0].as_string(), c.marks);
    }
  }
}

}  // namespace
}  // namespace skav::web
