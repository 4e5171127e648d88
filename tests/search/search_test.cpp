// The search core: terms, headings, snippets, line merging, ranking, the
// path filter, limits and building a missing index.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <tuple>
#include <unordered_set>

#include <filesystem>

#include "fixture.hpp"
#include "scanner/page.hpp"
#include "search/search.hpp"

namespace skav::search_test {
namespace {

using search::HeadingEntry;
using search::SearchOptions;
using types::SearchHit;

TEST(Headings, AtxHeadingsInProse) {
  const std::string text =
      "intro\n# One  \n##\tTwo\r\n#NoSpace\n####### seven\n###\n#  spaced\n```\n# in code\n```\n###### Six\n";
  const auto headings = search::extract_headings(text, fake_prose(text));
  const std::vector<HeadingEntry> want = {
      {"One", 6, 1},
      {"Two", 14, 2},
      {" spaced", 49, 1},
      {"Six", 77, 6},
  };
  EXPECT_EQ(headings, want);

  EXPECT_EQ(search::heading_for_offset(headings, 0), nullptr);
  EXPECT_EQ(search::heading_for_offset(headings, 5), nullptr);
  EXPECT_EQ(search::heading_for_offset(headings, 6)->text, "One");
  EXPECT_EQ(search::heading_for_offset(headings, 13)->text, "One");
  EXPECT_EQ(search::heading_for_offset(headings, 1000)->level, 6);
  // An empty heading text counts.
  const auto empty = search::extract_headings("# \n", {{0, 3}});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].text, "");
}

TEST(LineAndColumn, FromLineStarts) {
  const std::string text = "ab\ncdé\n\nx";
  const auto starts = scanner::line_start_offsets(text);
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 3, 8, 9}));
  EXPECT_EQ(search::line_and_column(starts, 0), (search::LineColumn{1, 1}));
  EXPECT_EQ(search::line_and_column(starts, 2), (search::LineColumn{1, 3}));
  EXPECT_EQ(search::line_and_column(starts, 3), (search::LineColumn{2, 1}));
  EXPECT_EQ(search::line_and_column(starts, 7), (search::LineColumn{2, 5}));
  EXPECT_EQ(search::line_and_column(starts, 9), (search::LineColumn{4, 1}));
}

TEST(Snippets, BytesAroundTheMatchWithinItsLine) {
  struct Case {
    std::string text;
    std::size_t offset, length, context;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"hello world", 6, 5, 0, std::nullopt},
      {"hello world", 6, 5, 3, "lo world"},
      {"hello world", 0, 5, 2, "hello w"},
      {"one\nhello world\nthree", 10, 5, 100, "hello world"},
      {"one\nhello world\nthree", 4, 5, 1, "hello "},
      // Cuts widen to whole characters: 'é' is two bytes.
      {"aé_match_éb", 4, 5, 2, "é_match_é"},
      {"日本語match", 9, 5, 1, "語match"},
      // Enormous amounts saturate.
      {"abc", 1, 1, std::numeric_limits<std::size_t>::max(), "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search::context_snippet(c.text, c.offset, c.length, c.context), c.want) << c.text << " @" << c.offset;
  }
}

TEST(Messages, ExitStatusesAndTexts) {
  EXPECT_EQ(search::exit_status_for(Error("Empty search query")), 2);
  EXPECT_EQ(search::exit_status_for(Error("Invalid path glob: x")), 1);
  EXPECT_EQ(search::no_matches_message("zz"),
            "No matches found for 'zz'.\n\nHint: try different search terms, or use --near <page> to search within "
            "a neighbourhood.\n");
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault.write("fruit.md",
                "Intro line with banana.\n"
                "# Fruit\n"
                "A banana and an apple here, apple again.\n"
                "```\n"
                "codeonlyword banana\n"
                "```\n"
                "## Más\n"
                "Alpha with `codeonlyword` inline. Ünïcode ÉCOLE école.\n");
    vault.write("notes/apple.md", "apple apple apple apple\nAlpha alpha\n");
    vault.write("notes/deep/pear.md", "pear and apple\n");
  }

  types::SearchResponse run(SearchOptions o) {
    auto r = search::search_vault(vault.root(), o, vault.access(&notices));
    EXPECT_TRUE(r) << o.query << ": " << r.error().report();
    return r ? *r : types::SearchResponse{};
  }
  types::SearchResponse run(const std::string& q) {
    SearchOptions o;
    o.query = q;
    return run(o);
  }

  Vault vault;
  std::vector<std::string> notices;
};

std::vector<std::string> where(const types::SearchResponse& r) {
  std::vector<std::string> out;
  for (const SearchHit& h : r.results)
    out.push_back(h.path + ":" + std::to_string(h.line) + ":" + std::to_string(h.column));
  return out;
}

TEST_F(SearchTest, FirstSearchBuildsTheIndexAndLaterOnesUseIt) {
  EXPECT_FALSE(std::filesystem::exists(vault.root() + "/.skav/search"));
  auto first = run("pear");
  EXPECT_EQ(notices, std::vector<std::string>{std::string(search::kBuildingNotice)});
  EXPECT_EQ(where(first), std::vector<std::string>{"notes/deep/pear.md:1:1"});
  // An existing index is used as it is, even when stale.
  vault.write("late.md", "pear\n");
  auto second = run("pear");
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(second.total_matches, 1u);
}

TEST_F(SearchTest, HitsMergePerLineAndRankByScorePathLine) {
  auto r = run("apple banana");
  // fruit.md holds both words; the four apples of notes/apple.md merge
  // into one hit.
  EXPECT_EQ(where(r), (std::vector<std::string>{"fruit.md:1:17", "fruit.md:3:17", "notes/apple.md:1:1",
                                                "notes/deep/pear.md:1:10"}));
  EXPECT_EQ(r.total_matches, 4u);
  // All hits of a page carry its score; scores never rise down the list.
  for (std::size_t i = 1; i < r.results.size(); ++i) EXPECT_LE(r.results[i].score, r.results[i - 1].score);
  for (const SearchHit& h : r.results) {
    if (h.path == "fruit.md" && h.line == 3) {
      // The first word's first occurrence on the line gives the column;
      // the longest snippet of the line's occurrences is kept.
      EXPECT_EQ(h.column, 17u);
      EXPECT_EQ(h.heading, "Fruit");
      EXPECT_EQ(h.heading_level, 1);
      EXPECT_EQ(h.context, "A banana and an apple here, apple again.");
    }
    if (h.path == "fruit.md" && h.line == 1) {
      EXPECT_EQ(h.heading, std::nullopt);
      EXPECT_EQ(h.heading_level, std::nullopt);
    }
  }
}

TEST_F(SearchTest, OverlappingOccurrencesMergeIntoTheFirst) {
  vault.write("b.md", "banana\nana\n");
  SearchOptions o;
  o.query = "ana";
  o.context = 1;
  auto r = run(o);
  std::vector<std::string> got = where(r);
  EXPECT_EQ(got, (std::vector<std::string>{"b.md:1:2", "b.md:2:1"}));
  // Snippets of the occurrences at columns 2 and 4: "banan" and "nana".
  EXPECT_EQ(r.results[0].context, "banan");
}

TEST_F(SearchTest, CodeIsNeverAHit) {
  auto r = run("codeonlyword banana");
  for (const SearchHit& h : r.results) {
    EXPECT_NE(h.line, 5u);
    EXPECT_NE(h.line, 8u) << "inline code";
  }
  EXPECT_EQ(run("codeonlyword").total_matches, 0u);
}

TEST_F(SearchTest, LimitsAndContext) {
  SearchOptions o;
  o.query = "apple banana";
  o.limit = 0;
  auto none = run(o);
  EXPECT_EQ(none.total_matches, 4u);
  EXPECT_TRUE(none.results.empty());
  o.limit = 2;
  o.context = 0;
  auto two = run(o);
  EXPECT_EQ(two.total_matches, 4u);
  ASSERT_EQ(two.results.size(), 2u);
  for (const SearchHit& h : two.results) EXPECT_EQ(h.context, std::nullopt);
  EXPECT_EQ(two.query, "apple banana");
}

TEST_F(SearchTest, CaseSensitivityAndUnicode) {
  SearchOptions o;
  o.query = "Alpha";
  EXPECT_EQ(where(run(o)), (std::vector<std::string>{"notes/apple.md:2:1", "fruit.md:8:1"}));
  o.case_sensitive = true;
  auto exact = run(o);
  for (const SearchHit& h : exact.results) EXPECT_EQ(h.column, 1u);
  o.query = "alpha";
  auto lower = run(o);
  EXPECT_EQ(where(lower), std::vector<std::string>{"notes/apple.md:2:7"});

  // "ÉCOLE" and "école" on one line; both found lower-cased, one hit.
  auto ecole = run("ÉCOLE");
  ASSERT_EQ(ecole.results.size(), 1u);
  EXPECT_EQ(ecole.results[0].column, 45u);
  EXPECT_EQ(ecole.results[0].heading, "Más");
}

TEST_F(SearchTest, LengthChangingLowerCaseMapsBackToThePage) {
  // "İ" lowers to "i" + U+0307 (three bytes from two); "Ω" (ohm sign,
  // three bytes) lowers to "ω" (two).
  vault.write("u.md", "x\u0130y z\u2126w target\n");
  auto r = run("target");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].column, 12u);
  SearchOptions o;
  o.query = "target";
  o.context = 3;
  EXPECT_EQ(run(o).results[0].context, "\u2126w target");
  // A match that would start inside one page character is skipped.
  vault.write("v.md", "İx target\n");
  std::filesystem::remove_all(vault.root() + "/.skav");
  o.query = "\u0307x target";
  for (const SearchHit& h : run(o).results) {
    if (h.path == "v.md") {
      EXPECT_EQ(h.column, 5u);
    }
  }
}

TEST_F(SearchTest, PathFilter) {
  SearchOptions o;
  o.query = "apple";
  o.path = "notes/";
  EXPECT_EQ(where(run(o)), (std::vector<std::string>{"notes/apple.md:1:1", "notes/deep/pear.md:1:10"}));
  o.path = "notes/*.md";  // `*` crosses "/"
  EXPECT_EQ(run(o).total_matches, 2u);
  o.path = "**/pear.md";
  EXPECT_EQ(where(run(o)), std::vector<std::string>{"notes/deep/pear.md:1:10"});
  o.path = "Notes/";
  EXPECT_EQ(run(o).total_matches, 0u);
  o.path = "notes/[a";
  auto bad = search::search_vault(vault.root(), o, vault.access());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("Invalid path glob: ", 0), 0u) << bad.error().message();
  EXPECT_EQ(search::exit_status_for(bad.error()), 1);
}

TEST_F(SearchTest, FailuresAndOddQueries) {
  for (const std::string q : {"", "   ", "\t\n\u3000"}) {
    SearchOptions o;
    o.query = q;
    auto r = search::search_vault(vault.root(), o, vault.access(&notices));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Empty search query");
    EXPECT_EQ(search::exit_status_for(r.error()), 2);
  }
  // Nothing was opened or built for them.
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(std::filesystem::exists(vault.root() + "/.skav"));

  SearchOptions o;
  o.query = "title:apple";
  auto refused = search::search_vault(vault.root(), o, vault.access());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "parsing query title:apple");

  // Malformed and huge queries fail or find nothing; they never crash.
  for (const std::string& q : {std::string("\"\"\""), std::string("+ - : \""), std::string("\xff\xfe apple"),
                               std::string(20000, 'a'), std::string(5000, ' ') + "apple"}) {
    o.query = q;
    auto r = search::search_vault(vault.root(), o, vault.access());
    if (r) {
      EXPECT_LE(r->results.size(), o.limit);
    }
  }
}

TEST_F(SearchTest, DirectoryWithoutIndexIsAnError) {
  std::filesystem::create_directories(vault.root() + "/.skav/search");
  SearchOptions o;
  o.query = "apple";
  auto r = search::search_vault(vault.root(), o, vault.access(&notices));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opening search index at " + vault.root() + "/.skav/search");
  EXPECT_TRUE(notices.empty());
}

TEST_F(SearchTest, GoneOrUnreadablePagesGiveNoHits) {
  run("pear");
  vault.remove("notes/deep/pear.md");
  EXPECT_EQ(run("pear").total_matches, 0u);
  vault.write("notes/apple.md", "apple \xff\n");
  auto r = run("apple");
  for (const SearchHit& h : r.results) EXPECT_NE(h.path, "notes/apple.md");
}

TEST_F(SearchTest, ScanFailureEndsTheSearch) {
  auto access = vault.access();
  access.scan = []() -> Result<std::vector<types::ParsedFile>> { return fail("walk failed"); };
  SearchOptions o;
  o.query = "apple";
  auto r = search::search_vault(vault.root(), o, access);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "walk failed");
}

TEST(SearchScanned, TheVaultsOwnScanAndProseRule) {
  Vault vault;
  vault.write("a.md", "---\ntitle: hidden\n---\nvisible text <!-- hidden --> here\n");
  vault.write("sub/b.md", "visible `hidden`\n");
  vault.write(".hiddendir/c.md", "visible\n");
  SearchOptions o;
  o.query = "visible hidden";
  auto r = search::search_vault(vault.root(), o, scanner::ScanOptions{});
  ASSERT_TRUE(r) << r.error().report();
  auto got = where(*r);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.md:4:1", "sub/b.md:1:1"}));
  o.query = "hidden";
  r = search::search_vault(vault.root(), o, scanner::ScanOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total_matches, 0u);
}

TEST(SearchMany, ManyCandidatesKeepTheRankingOrder) {
  Vault vault;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int k = 0; k <= i % 7; ++k) text += "word filler line\n";
    vault.write("p/" + std::to_string(1000 + i) + ".md", text);
  }
  SearchOptions o;
  o.query = "word";
  o.limit = 10000;
  auto r = search::search_vault(vault.root(), o, vault.access());
  ASSERT_TRUE(r) << r.error().report();
  std::size_t want = 0;
  for (int i = 0; i < 200; ++i) want += i % 7 + 1;
  EXPECT_EQ(r->total_matches, want);
  for (std::size_t i = 1; i < r->results.size(); ++i) {
    const SearchHit& a = r->results[i - 1];
    const SearchHit& b = r->results[i];
    const bool ordered =
        a.score > b.score || (a.score == b.score && (a.path < b.path || (a.path == b.path && a.line < b.line)));
    ASSERT_TRUE(ordered) << i;
  }
}

// Two documents of one path (the scan gave its record twice, under two
// names): their hits merge by line as one page's do, and the count is of
// the merged lines, over enough candidates for several threads.
TEST(SearchMany, DocumentsOfOnePathMergeByLine) {
  Vault vault;
  for (int i = 0; i < 120; ++i) vault.write("p/" + std::to_string(1000 + i) + ".md", "word one\nfiller\nword two\n");
  auto access = vault.access();
  access.scan = [scan = access.scan]() -> Result<std::vector<types::ParsedFile>> {
    auto files = scan();
    if (files && !files->empty()) {
      types::ParsedFile twin = files->back();
      twin.page_name += " twin";
      files->push_back(std::move(twin));
    }
    return files;
  };
  SearchOptions o;
  o.query = "word";
  o.limit = 100000;
  auto r = search::search_vault(vault.root(), o, access);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->total_matches, 240u);
  ASSERT_EQ(r->results.size(), 240u);
  std::set<std::pair<std::string, std::uint32_t>> lines;
  for (const SearchHit& h : r->results) EXPECT_TRUE(lines.emplace(h.path, h.line).second) << h.path << ":" << h.line;
}

// Only the pages that reach the cut are made into hits; every other
// candidate is only counted. Whatever the limit, the answers are the first
// ones of the uncut list and the count is its length: over pages of one
// score (ties go by path), pages whose hits straddle the cut, pages with
// code, a metadata block or letters beyond ASCII, and a case-sensitive
// search.
TEST(SearchMany, TheCutGivesThePrefixOfTheWholeListAndCountsEverything) {
  Vault vault;
  for (int i = 0; i < 150; ++i) {
    std::string text;
    if (i % 5 == 0) text += "---\ntitle: Word in metadata\n---\n";
    for (int k = 0; k <= i % 4; ++k) text += "A Word and a word, then filler.\n";
    if (i % 3 == 0) text += "```\nword in code\n```\n`word` inline, Word after.\n";
    if (i % 7 == 0) text += "ÉCOLE WORD école — ΣΟΦΙΑ word\n";
    vault.write("p/" + std::to_string(1000 + (i * 37) % 150) + ".md", text);
  }
  for (const bool case_sensitive : {false, true}) {
    SearchOptions o;
    o.query = case_sensitive ? "Word" : "word";
    o.case_sensitive = case_sensitive;
    o.limit = 100000;
    auto whole = search::search_vault(vault.root(), o, vault.access());
    ASSERT_TRUE(whole) << whole.error().report();
    ASSERT_GT(whole->results.size(), 150u);
    for (const std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{50}, whole->results.size() - 1}) {
      o.limit = limit;
      auto cut = search::search_vault(vault.root(), o, vault.access());
      ASSERT_TRUE(cut) << cut.error().report();
      EXPECT_EQ(cut->total_matches, whole->total_matches) << limit;
      ASSERT_EQ(cut->results.size(), limit);
      for (std::size_t i = 0; i < limit; ++i) {
        const SearchHit& a = cut->results[i];
        const SearchHit& b = whole->results[i];
        ASSERT_EQ(std::tie(a.page, a.path, a.line, a.column, a.context, a.heading, a.heading_level, a.score),
                  std::tie(b.page, b.path, b.line, b.column, b.context, b.heading, b.heading_level, b.score))
            << "limit " << limit << ", hit " << i;
      }
    }
  }
}

TEST_F(SearchTest, ANeighbourhoodFiltersBeforeTheLimit) {
  SearchOptions o;
  o.query = "apple";
  o.limit = 1;
  o.pages = std::unordered_set<std::string>{"fruit", "pear", "elsewhere"};
  auto r = run(o);
  // fruit.md outranks pear.md; the cut comes after the filter, so the
  // count is that of the neighbourhood.
  EXPECT_EQ(r.total_matches, 2u);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_NE(r.results[0].page, "apple");
  search::mark_neighbourhood(r, "fruit", 2, 3);
  EXPECT_EQ(r.near, "fruit");
  EXPECT_EQ(r.depth, 2u);
  EXPECT_EQ(r.neighbourhood_size, 3u);
}

TEST(SearchQueries, PhrasesPageNamesAndOperators) {
  Vault vault;
  vault.write("palette.md",
              "# Use\n"
              "Open the Command Palette now.\n"
              "A command, then a palette.\n"
              "The command\npalette spans lines.\n");
  vault.write("other.md", "palette of command words\n");
  vault.write("Settings.md", "```\ncode only\n```\n");
  vault.write("editor.md", "Settings for the editor.\n");
  struct Case {
    std::string query;
    std::vector<std::string> hits;  // path:line:column
    bool case_sensitive = false;
  };
  const std::vector<Case> cases = {
      // The words in order, by the index's analysis: punctuation between
      // them breaks nothing, a line break neither.
      {"\"command palette\"", {"palette.md:2:10", "palette.md:4:5"}},
      {"\"command, palette\"", {"palette.md:2:10", "palette.md:4:5"}},
      {"\"Command Palette\"", {"palette.md:2:10"}, true},
      {"\"palette command\"", {}},
      // A required word is looked for without its operator; an excluded
      // one gives no hits.
      {"+palette -spans", {"other.md:1:1"}},
      // The page named exactly so, at its start, even without prose.
      {"page_name:Settings", {"Settings.md:1:1"}},
      {"page_name:settings", {}},
      // A colon at the end of a word names no field: both words find the
      // page, and the scan finds the one that stands in it as typed.
      {"Settings: Editor", {"editor.md:1:18"}},
  };
  for (const Case& c : cases) {
    SearchOptions o;
    o.query = c.query;
    o.case_sensitive = c.case_sensitive;
    auto r = search::search_vault(vault.root(), o, vault.access());
    ASSERT_TRUE(r) << c.query << ": " << r.error().report();
    EXPECT_EQ(where(*r), c.hits) << c.query;
  }
}

// Each query's hits (path:line:column) over the vault.
struct HitCase {
  std::string query;
  std::vector<std::string> hits;
};
void expect_hits(const Vault& vault, const std::vector<HitCase>& cases) {
  for (const HitCase& c : cases) {
    SearchOptions o;
    o.query = c.query;
    auto r = search::search_vault(vault.root(), o, vault.access());
    ASSERT_TRUE(r) << c.query << ": " << r.error().report();
    EXPECT_EQ(where(*r), c.hits) << c.query;
  }
}

// A phrase is found inside one paragraph, list item, heading or table
// row, never across two of them.
TEST(SearchQueries, APhraseStaysInsideOneBlock) {
  Vault vault;
  vault.write("list.md", "- Gems of the Year 2021\n- Plugin Categories\n- Resources\n");
  vault.write("prose.md", "# Setup\nGuide text ends here\n\nstart over\n> quoted line\n> goes on\n");
  expect_hits(vault, {
                         {"\"plugin categories\"", {"list.md:2:3"}},
                         {"\"2021 plugin\"", {}},
                         {"\"categories resources\"", {}},
                         {"\"year 2021 plugin categories\"", {}},
                         {"\"setup guide\"", {}},
                         {"\"here start\"", {}},
                         {"\"line goes\"", {"prose.md:5:10"}},
                     });
}

TEST(SearchQueries, TextWithoutSpacesIsFoundByItsWords) {
  Vault vault;
  vault.write("ja.md", "# 設定\nエディタの設定を変更する。\nデータのインポートは簡単です。\n");
  vault.write("zh.md", "打开设置页面，然后修改设定。\n");
  vault.write("th.md", "ภาษาไทยง่ายนิดเดียว\n");
  vault.write("en.md", "Plain English text.\n");
  expect_hits(vault, {
                         {"設定", {"ja.md:1:3", "ja.md:2:16"}},
                         {"インポート", {"ja.md:3:13"}},
                         {"ไทย", {"th.md:1:13"}},
                         {"\"設定を変更\"", {"ja.md:2:16"}},
                         {"English", {"en.md:1:7"}},
                     });
}

TEST(SearchFailures, TheShownErrorSaysWhyAndWhatToDo) {
  Vault vault;
  vault.write("a.md", "alpha\n");
  ASSERT_TRUE(vault.rebuild());
  auto search = [&](const std::string& q) {
    SearchOptions o;
    o.query = q;
    return search::search_vault(vault.root(), o, vault.access());
  };
  auto unknown = search("Settings:Editor");
  ASSERT_FALSE(unknown);
  const Error shown = search::failure_error(unknown.error());
  EXPECT_EQ(shown.kind(), ErrorKind::Failure);
  EXPECT_EQ(shown.message().rfind("parsing query Settings:Editor: Field does not exist: 'Settings'. The fields a "
                                  "query can name are page_name (the exact page name) and body",
                                  0),
            0u)
      << shown.message();
  EXPECT_EQ(search::failure_error(Error("Empty search query")).kind(), ErrorKind::Usage);

  // A damaged index says so and names the way out.
  const std::string dir = search_index::index_dir(vault.root());
  for (const auto& e : std::filesystem::directory_iterator(dir))
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "not an index";
  auto damaged = search("alpha");
  ASSERT_FALSE(damaged);
  const Error told = search::failure_error(damaged.error());
  EXPECT_NE(told.message().find(std::string(search::kDamagedIndexHint)), std::string::npos) << told.message();
  EXPECT_EQ(told.hint(), "The search index is damaged or unreadable; run `skav index` to rebuild it.");
}

}  // namespace
}  // namespace skav::search_test
