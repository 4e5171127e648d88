#include "scanner/ignore.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/case_name.hpp"

namespace skav::scanner {
namespace {

struct Case {
  std::string rules;  // ignore-file text
  std::string path;
  bool is_dir;
  IgnoreMatch expected;
};

class IgnoreRulesTest : public ::testing::TestWithParam<Case> {};

TEST_P(IgnoreRulesTest, Matches) {
  const Case& c = GetParam();
  IgnoreRules rules;
  rules.add_text(c.rules);
  EXPECT_EQ(rules.matched(c.path, c.is_dir), c.expected) << "rules:\n" << c.rules << "path: " << c.path;
}

constexpr auto None = IgnoreMatch::None;
constexpr auto Ignore = IgnoreMatch::Ignore;
constexpr auto White = IgnoreMatch::Whitelist;

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoreRulesTest,
    ::testing::Values(
        // A pattern without a slash matches a name at any depth.
        Case{"*.log\n", "a.log", false, Ignore}, Case{"*.log\n", "deep/er/a.log", false, Ignore},
        Case{"*.log\n", "a.log.txt", false, None},
        // "*" and "?" stop at "/".
        Case{"a*c\n", "abbc", false, Ignore}, Case{"/a*c\n", "ab/c", false, None},
        Case{"a?c\n", "a/c", false, None}, Case{"a?c\n", "aéc", false, Ignore},
        // Anchoring: a leading or inner slash ties the pattern to the root.
        Case{"/old\n", "old", true, Ignore}, Case{"/old\n", "x/old", true, None},
        Case{"old/\n", "x/y/old", true, Ignore}, Case{"doc/frotz\n", "doc/frotz", false, Ignore},
        Case{"doc/frotz\n", "a/doc/frotz", false, None},
        // A trailing slash matches directories only.
        Case{"build/\n", "build", true, Ignore}, Case{"build/\n", "build", false, None},
        // Negation: the last matching line wins.
        Case{"*.md\n!keep.md\n", "keep.md", false, White}, Case{"*.md\n!keep.md\n", "drop.md", false, Ignore},
        Case{"!keep.md\n*.md\n", "keep.md", false, Ignore}, Case{"!.config/\n", ".config", true, White},
        // Escapes, comments, blank lines, trailing spaces.
        Case{"\\!x\n", "!x", false, Ignore}, Case{"\\#x\n", "#x", false, Ignore},
        Case{"#x\n\n   \n", "#x", false, None}, Case{"a.md   \n", "a.md", false, Ignore},
        Case{"a\\ \n", "a ", false, Ignore}, Case{"a\\ \n", "a", false, None},
        Case{"a\\*\n", "a*", false, Ignore}, Case{"a\\*\n", "ab", false, None},
        Case{"x.md\r\n", "x.md", false, Ignore},
        // "**" as a whole component.
        Case{"**/foo\n", "foo", false, Ignore}, Case{"**/foo\n", "a/b/foo", false, Ignore},
        Case{"**/foo/bar\n", "x/foo/bar", false, Ignore}, Case{"abc/**\n", "abc/x/y", false, Ignore},
        Case{"abc/**\n", "abc", true, None}, Case{"a/**/b\n", "a/b", false, Ignore},
        Case{"a/**/b\n", "a/x/y/b", false, Ignore}, Case{"a/**/b\n", "ab", false, None},
        Case{"**\n", "any/thing", false, Ignore}, Case{"a**b\n", "axxb", false, Ignore},
        Case{"a**b\n", "ax/xb", false, None},
        // Classes: ranges, negation, names; never a "/".
        Case{"[ab].md\n", "b.md", false, Ignore}, Case{"[ab].md\n", "c.md", false, None},
        Case{"[!ab].md\n", "c.md", false, Ignore}, Case{"[^ab].md\n", "a.md", false, None},
        Case{"[a-c]x\n", "bx", false, Ignore}, Case{"[]]\n", "]", false, Ignore},
        Case{"[a-]\n", "-", false, Ignore}, Case{"[[:digit:]]*\n", "7up", false, Ignore},
        Case{"[[:digit:]]*\n", "up", false, None}, Case{"/a[!x]b\n", "a/b", false, None},
        // Braces are literal, as in git; matching is case-sensitive.
        Case{"{a,b}\n", "a", false, None}, Case{"{a,b}\n", "{a,b}", false, Ignore},
        Case{"Notes\n", "notes", false, None},
        // Lines that do not compile are left out; the others still count.
        Case{"[abc\n*.tmp\n", "x.tmp", false, Ignore}, Case{"[abc\n", "[abc", false, None},
        // A byte-order mark at the start is not part of the first pattern.
        Case{"\xEF\xBB\xBF" "a.md\n", "a.md", false, Ignore},
        // Bytes that are not UTF-8 compare as bytes.
        Case{"caf\xE9\n", "caf\xE9", false, Ignore}, Case{"caf?\n", "caf\xE9", false, Ignore}),
    [](const auto& info) {
      const Case& c = info.param;
      const char* verb = c.expected == Ignore ? "ignores" : c.expected == White ? "keeps" : "passes";
      std::string_view rules = c.rules;
      if (rules.ends_with('\n')) rules.remove_suffix(1);
      return c.is_dir ? skav::testing::case_name({rules, verb, "folder", c.path})
                      : skav::testing::case_name({rules, verb, c.path});
    });;

struct BadLine {
  std::string line;
  std::string display;
};

class IgnoreCompileErrorTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(IgnoreCompileErrorTest, NamesTheLineAndTheFault) {
  auto r = compile_ignore_line(GetParam().line);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoreCompileErrorTest,
    ::testing::Values(BadLine{"!x[ab", "error parsing glob '!x[ab': unclosed character class; missing ']'"},
                      BadLine{"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
                      BadLine{"ab\\", "error parsing glob 'ab\\': dangling '\\'"}),
                         [](const auto& info) { return skav::testing::case_name({info.param.line}); });

TEST(IgnoreCompile, BlankAndCommentLinesGiveNoPattern) {
  for (const char* line : {"", "   ", "# note", "/", "!"}) {
    auto r = compile_ignore_line(line);
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_FALSE(r->has_value()) << line;
  }
}

TEST(IgnoreMatchCost, LongPathsAndManyStarsStayFast) {
  // The matcher is a table over pattern and text, so a pathological pattern
  // cannot make it backtrack.
  IgnoreRules rules;
  rules.add_text("a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n");
  std::string path(20000, 'a');
  EXPECT_EQ(rules.matched(path, false), IgnoreMatch::None);
}

}  // namespace
}  // namespace skav::scanner
