// The body analysis and the query language.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search_index/analyzer.hpp"
#include "search_index/query_parser.hpp"

namespace skav::search_index {
namespace {

// The tokens of a text, as for_each_token hands them out.
std::vector<Token> analyze(std::string_view text) {
  std::vector<Token> out;
  for_each_token(text, [&](std::string&& term, std::uint32_t position) {
    out.push_back(Token{std::move(term), position});
  });
  return out;
}

struct TokenCase {
  std::string text;
  std::vector<std::string> terms;
  std::vector<std::uint32_t> positions;
};

TEST(Analyzer, WordsAreAlphanumericRunsLowerCased) {
  const std::string long_word(40, 'x');
  const std::string kept_word(39, 'y');
  const std::vector<TokenCase> cases = {
      {"", {}, {}},
      {"  ...  ", {}, {}},
      {"Hello, World!", {"hello", "world"}, {0, 1}},
      {"e-mail foo_bar x2", {"e", "mail", "foo", "bar", "x2"}, {0, 1, 2, 3, 4}},
      // Unicode letters and numbers; full lower-case mapping.
      {"ÉCOLE Straße ΟΔΟΣ ²3", {"école", "straße", "οδος", "²3"}, {0, 1, 2, 3}},
      // Scripts written without spaces are split by the dictionary rules;
      // other scripts in the same run stay whole words of their own.
      {"設定を変更する", {"設定", "を", "変更", "する"}, {0, 1, 2, 3}},
      // Katakana loanwords come out as the dictionary has them; a query
      // for the word gives the same terms, as a phrase.
      {"インポートの設定", {"イン", "ポート", "の", "設定"}, {0, 1, 2, 3}},
      {"ภาษาไทยง่ายนิดเดียว", {"ภาษา", "ไทย", "ง่าย", "นิด", "เดียว"}, {0, 1, 2, 3, 4}},
      {"Markdown設定2024", {"markdown", "設定", "2024"}, {0, 1, 2}},
      {"한국어 텍스트", {"한국어", "텍스트"}, {0, 1}},
      {"Ελληνικά café naïve", {"ελληνικά", "café", "naïve"}, {0, 1, 2}},
      // 40 bytes or more is dropped but keeps its position.
      {"a " + long_word + " b " + kept_word, {"a", "b", kept_word}, {0, 2, 3}},
      // Ill-formed bytes separate words.
      {"ab\xff"
       "cd",
       {"ab", "cd"},
       {0, 1}},
  };
  for (const TokenCase& c : cases) {
    std::vector<std::string> terms;
    std::vector<std::uint32_t> positions;
    for (const Token& t : analyze(c.text)) {
      terms.push_back(t.term);
      positions.push_back(t.position);
    }
    EXPECT_EQ(terms, c.terms) << c.text;
    EXPECT_EQ(positions, c.positions) << c.text;
  }
}

// Page prose: each block's words follow on from the last block's after a
// gap, so a phrase stays inside one block; within a block, as analyze.
TEST(Analyzer, BlocksOfProseStandApart) {
  constexpr std::uint32_t g = kBlockGap;
  const std::vector<TokenCase> cases = {
      {"Gems of 2021\nPlugin list", {"gems", "of", "2021", "plugin", "list"}, {0, 1, 2, 3, 4}},
      {"- Gems of 2021\n- Plugin list\n- Resources",
       {"gems", "of", "2021", "plugin", "list", "resources"},
       {0, 1, 2, 3 + g, 4 + g, 5 + 2 * g}},
      // An ordered item's number is a word of the item.
      {"1. one\n2) two\n   still two\n* three",
       {"1", "one", "2", "two", "still", "two", "three"},
       {0, 1, 2 + g, 3 + g, 4 + g, 5 + g, 6 + 2 * g}},
      {"end one\n\n  \nstart two", {"end", "one", "start", "two"}, {0, 1, 2 + g, 3 + g}},
      {"# Setup\nGuide text\n## Next", {"setup", "guide", "text", "next"}, {0, 1 + g, 2 + g, 3 + 2 * g}},
      {"> quoted line\n> goes on\n>\n> - item", {"quoted", "line", "goes", "on", "item"}, {0, 1, 2, 3, 4 + g}},
      // A quote opens a block; a line after it may carry on its paragraph.
      {"said\n> quoted\n>> deeper\nlazy", {"said", "quoted", "deeper", "lazy"}, {0, 1 + g, 2 + 2 * g, 3 + 2 * g}},
      {"| a | alpha |\n| b | beta |", {"a", "alpha", "b", "beta"}, {0, 1, 2 + g, 3 + g}},
      // Not a block's mark: a tag, a word with a dash, a number.
      {"text\n#tag and\n-dash 2021.\n3.5 more",
       {"text", "tag", "and", "dash", "2021", "3", "5", "more"},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"\n\n- first", {"first"}, {0}},
  };
  for (const TokenCase& c : cases) {
    std::vector<std::string> terms;
    std::vector<std::uint32_t> positions;
    for_each_block_token(c.text, [&](std::string&& term, std::uint32_t position) {
      terms.push_back(term);
      positions.push_back(position);
    });
    EXPECT_EQ(terms, c.terms) << c.text;
    EXPECT_EQ(positions, c.positions) << c.text;
  }
}

TEST(Analyzer, LengthLimitCountsBytesBeforeLowerCasing) {
  // 20 two-byte letters: 40 bytes, dropped; 19 are kept.
  std::string forty, thirty_eight;
  for (int i = 0; i < 20; ++i) forty += "É";
  for (int i = 0; i < 19; ++i) thirty_eight += "É";
  EXPECT_TRUE(analyze(forty).empty());
  ASSERT_EQ(analyze(thirty_eight).size(), 1u);
}

struct ClauseView {
  Occur occur;
  QueryClause::Field field;
  std::vector<std::string> terms;
  friend bool operator==(const ClauseView&, const ClauseView&) = default;
};

std::vector<ClauseView> view(const ParsedQuery& q) {
  std::vector<ClauseView> out;
  for (const auto& c : q.clauses) out.push_back({c.occur, c.field, c.terms});
  return out;
}

constexpr auto Body = QueryClause::Field::Body;
constexpr auto Page = QueryClause::Field::PageName;

TEST(QueryParser, Clauses) {
  struct Case {
    std::string query;
    std::vector<ClauseView> clauses;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"Alpha beta", {{Occur::Should, Body, {"alpha"}}, {Occur::Should, Body, {"beta"}}}},
      {"+alpha -beta gamma",
       {{Occur::Must, Body, {"alpha"}}, {Occur::MustNot, Body, {"beta"}}, {Occur::Should, Body, {"gamma"}}}},
      {"\"Quick Brown fox\"", {{Occur::Should, Body, {"quick", "brown", "fox"}}}},
      {"+\"a b\" -\"c\"", {{Occur::Must, Body, {"a", "b"}}, {Occur::MustNot, Body, {"c"}}}},
      // An unclosed quote runs to the end.
      {"x \"open phrase", {{Occur::Should, Body, {"x"}}, {Occur::Should, Body, {"open", "phrase"}}}},
      // A word with inner separators is a phrase of its parts.
      {"e-mail", {{Occur::Should, Body, {"e", "mail"}}}},
      // Clauses without any word are dropped.
      {"--- alpha ***", {{Occur::Should, Body, {"alpha"}}}},
      {"body:Gamma", {{Occur::Should, Body, {"gamma"}}}},
      {"page_name:My-Page", {{Occur::Should, Page, {"My-Page"}}}},
      {"+page_name:\"Two Words\"", {{Occur::Must, Page, {"Two Words"}}}},
      {"page_name:", {{Occur::Should, Body, {"page", "name"}}}},
      // A leading colon names no field.
      {":alpha", {{Occur::Should, Body, {"alpha"}}}},
      // A colon names a field only between a field name and more text.
      {"Settings: Editor", {{Occur::Should, Body, {"settings"}}, {Occur::Should, Body, {"editor"}}}},
      {"at 12:30", {{Occur::Should, Body, {"at"}}, {Occur::Should, Body, {"12", "30"}}}},
      {"\"https://example.org\"", {{Occur::Should, Body, {"https", "example", "org"}}}},
      // Unspaced scripts in a query become the same terms as in a page.
      {"設定を変更", {{Occur::Should, Body, {"設定", "を", "変更"}}}},
      // Unicode white space separates clauses.
      {"a\u3000b", {{Occur::Should, Body, {"a"}}, {Occur::Should, Body, {"b"}}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_query(c.query);
    ASSERT_TRUE(parsed) << c.query << ": " << parsed.error().message();
    EXPECT_EQ(view(*parsed), c.clauses) << c.query;
  }
}

std::string kUnknownField(const std::string& name) {
  return "Field does not exist: '" + name +
         "'. The fields a query can name are page_name (the exact page name) and body; to search for the text as it "
         "stands, put it in double quotes";
}

TEST(QueryParser, Refusals) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"title:alpha", kUnknownField("title")},
      {"alpha https://example.org", kUnknownField("https")},
      {"path:notes/a.md", "The field 'path' is not indexed"},
      {"-alpha", "Only excluding terms given"},
      {"-alpha -\"b c\"", "Only excluding terms given"},
      {std::string(kMaxQueryBytes + 1, 'a'), "Query is too long: 16385 bytes (the limit is 16384)"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_query(c.query);
    ASSERT_FALSE(parsed) << c.query;
    EXPECT_EQ(parsed.error().message(), c.message) << c.query;
  }
  std::string many;
  for (std::size_t i = 0; i <= kMaxQueryClauses; ++i) many += "w ";
  auto parsed = parse_query(many);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "Query has too many clauses (the limit is 1024)");
}

TEST(QueryParser, PositionsKeepGapsOfDroppedWords) {
  auto parsed = parse_query("\"a " + std::string(45, 'z') + " b\"");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->clauses.size(), 1u);
  EXPECT_EQ(parsed->clauses[0].positions, (std::vector<std::uint32_t>{0, 2}));
}

}  // namespace
}  // namespace skav::search_index
