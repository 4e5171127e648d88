// Search snippets are plain text, the same on both fronts: the served
// search (/api/search, MCP) cuts its snippet from the line made plain, the
// static site's palettes from the section text the build writes or the
// theme script makes from the page's source, all by one set of rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/value.hpp"
#include "base/proc/proc.hpp"
#include "base/text/utf8.hpp"
#include "search_index/plain_text.hpp"
#include "site/search/client_search.hpp"

namespace skav::site {
namespace {

// What the theme script's `fn` makes of each text, run in node.
std::vector<std::string> run_script(const std::vector<std::string>& texts, std::string_view fn) {
  json::Value::Array in;
  for (const auto& t : texts) in.emplace_back(t);
  const std::string script =
      "global.window = {}; global.location = {};"
      "require(process.argv[1]);"
      "let s = ''; process.stdin.on('data', d => s += d);"
      "process.stdin.on('end', () => process.stdout.write(JSON.stringify(JSON.parse(s).map(" +
      std::string(fn) + "))));";
  proc::Command c("node");
  c.args({"-e", script, std::string(SKAV_SOURCE_DIR) + "/themes/default/static/search-terms.js"});
  c.stdin_data(json::to_compact(json::Value(std::move(in))).value_or("[]"));
  auto r = c.run();
  std::vector<std::string> out;
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().error().report());
  if (!r) return out;
  auto v = json::from_text<json::Value>(r->out);
  EXPECT_TRUE(v && v->is_array()) << r->out;
  if (v && v->is_array())
    for (const auto& e : v->as_array()) out.push_back(e.is_string() ? e.as_string() : "<not a string>");
  return out;
}

struct Case {
  const char* line;   // the page's one line of prose
  const char* match;  // the word searched for
  const char* want;   // the snippet either front shows
};

const Case kCases[] = {
    {"Run `ob sync-config` to set it up.", "sync", "Run ob sync-config to set it up."},
    {"> [!warning]+ Keep a backup before syncing", "backup", "Keep a backup before syncing"},
    {"> [!note]- Folded **alert** body", "alert", "Folded alert body"},
    {"| | --mode |", "mode", "--mode"},
    {"| `--mode` | sets the *sync* mode |", "sets", "--mode sets the sync mode"},
    {"See [[デバイス間でノートを同期する#OneDrive|OneDrive]] for setup", "setup", "See OneDrive for setup"},
    {"Read [[Sync]] and [[Sync#Mobile]] first", "first", "Read Sync and Sync > Mobile first"},
    {"A [plain link](https://example.com/x) and ![shot](a.png) image", "image", "A plain link and image"},
    {"An ![[diagram.png]] embed goes", "embed", "An embed goes"},
    {"Press ![[cog.svg#icon]] and ![[Missing]] and go", "go", "Press and Missing and go"},
    {"Read ![[Sync#Mobile]] then ![[v1.2 notes|the notes]] next", "next", "Read Sync > Mobile then the notes next"},
    {"Text with __strong__ and ~~struck~~ words", "words", "Text with strong and struck words"},
    {"- [x] done ==marked== task", "task", "done marked task"},
    {"1. first snake_case step\\_two", "step", "first snake_case step_two"},
    {"keep 2 * 3 and a_b_c as written", "keep", "keep 2 * 3 and a_b_c as written"},
    {"note%% hidden %% shown[^1]", "shown", "note shown"},
    {"> > nested [[Page\\|alias]] quote", "quote", "nested alias quote"},
    {"A <span class=x>red</span> word<br>next", "word", "A red word next"},
    {"Press <kbd>Ctrl</kbd>+<KBD>K</KBD> <!-- a note --> now", "now", "Press Ctrl+K now"},
    {"<img src=\"a.png\" alt='a > b' /><b>bold</b>er caption", "caption", "bolder caption"},
    {"| <br> | cell<br/>two<td data-x=\"1\">three |", "cell", "cell two three"},
    {"keep a < b, x<3 and <https://example.org/x> as text", "keep",
     "keep a < b, x<3 and <https://example.org/x> as text"},
    {"an <unclosed tag and <b >spaced</b > tags", "tags", "an <unclosed tag and spaced tags"},
    {"`<span>` stays in code", "stays", "<span> stays in code"},
};

// A heading's text as either front shows it with a hit: the served hit's
// `heading`, the site's section heading and the theme script's.
const Case kHeadings[] = {
    {"## **Bold** [[link]]", "Bold", "Bold link"},
    {"### [[Page#Setup|Shown]] and `code` <span class=x>tag</span>", "tag", "Shown and code tag"},
    {"# Plain heading", "Plain", "Plain heading"},
};

// Where the match sits in the line, as the served search finds it.
std::size_t at_of(const Case& c) { return std::string_view(c.line).find(c.match); }

TEST(SearchSnippets, PlainAndEqualOnBothFronts) {
  std::vector<std::string> lines;
  for (const auto& c : kCases) lines.emplace_back(c.line);
  const std::vector<std::string> scripted = run_script(lines, "window.skavPlainText");
  ASSERT_EQ(scripted.size(), lines.size());
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const std::string page = std::string("# Page\n") + c.line + "\n";
    const std::size_t at = std::string("# Page\n").size() + at_of(c);
    ASSERT_NE(at_of(c), std::string_view::npos) << c.line;
    // Served: the occurrence's snippet with the API's context.
    EXPECT_EQ(search_index::plain_snippet(page, at, std::strlen(c.match), 80).value_or("<none>"), c.want) << c.line;
    // Static, built index: the section's text.
    const auto sections = search_sections(page);
    ASSERT_EQ(sections.size(), 1u) << c.line;
    EXPECT_EQ(sections[0].text, c.want) << c.line;
    // Static, sharded index: the theme script on the page's source line.
    EXPECT_EQ(scripted[i], c.want) << c.line;
  }
}

TEST(SearchSnippets, HeadingsArePlainOnBothFronts) {
  std::vector<std::string> rests;
  for (const auto& c : kHeadings)
    rests.emplace_back(std::string_view(c.line).substr(std::string_view(c.line).find(' ') + 1));
  const std::vector<std::string> scripted = run_script(rests, "window.skavPlainText");
  ASSERT_EQ(scripted.size(), rests.size());
  for (std::size_t i = 0; i < std::size(kHeadings); ++i) {
    const Case& c = kHeadings[i];
    EXPECT_EQ(search_index::plain_text(rests[i]), c.want) << c.line;
    const auto sections = search_sections(std::string(c.line) + "\nbody\n");
    ASSERT_EQ(sections.size(), 1u) << c.line;
    EXPECT_EQ(sections[0].heading, c.want) << c.line;
    EXPECT_EQ(scripted[i], c.want) << c.line;
  }
}

TEST(SearchSnippets, LongLinesCutOnCharactersAndWords) {
  // CJK text has no blank to cut at: the cut lands between characters.
  std::string cjk;
  for (int i = 0; i < 60; ++i) cjk += "同期";
  const std::string page = "[[ノート#設定|" + cjk + "]]設定を確認" + cjk + "\n";
  const std::size_t at = page.find("設定を確認");
  const auto s = search_index::plain_snippet(page, at, std::string_view("設定").size(), 80);
  ASSERT_TRUE(s);
  EXPECT_TRUE(text::is_valid_utf8(*s));
  // 80 bytes on each side is 26 characters and a part, widened to the whole one.
  std::string side;
  for (int i = 0; i < 27; ++i) side += i % 2 == 0 ? "期" : "同";
  std::string after;
  for (int i = 0; i < 24; ++i) after += i % 2 == 0 ? "同" : "期";
  EXPECT_EQ(*s, side + "設定を確認" + after);
  EXPECT_EQ(s->find("[["), std::string::npos);

  // Spaced text is cut at a blank, never mid-word.
  std::string words;
  for (int i = 0; i < 30; ++i) words += "alpha ";
  const std::string spaced = words + "*target* " + words;
  const auto w = search_index::plain_snippet(spaced, spaced.find("target"), 6, 20);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, "alpha alpha alpha target alpha alpha alpha");
}

TEST(SearchSnippets, SiteWindowCountsCharacters) {
  // An emoji is two UTF-16 units: a window counted in units would split one.
  std::string emoji;
  for (int i = 0; i < 50; ++i) emoji += "\U0001F600";
  const auto got = run_script({"x" + emoji + " target"}, "t => window.skavSnippet(t, ['target'])");
  std::string kept;
  for (int i = 0; i < 39; ++i) kept += "\U0001F600";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "\u2026" + kept + " target");
}

}  // namespace
}  // namespace skav::site
