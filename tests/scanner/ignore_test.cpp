/*
 * Checks gitignore-style rules: how one line compiles, what a pattern matches, and which line of a
 * rule set decides. Hand-written cases fix the meaning of each kind of pattern, and others fix the
 * error text of lines that do not compile. A large cross-check then compares the verdict of
 * IgnoreRules with a plain loop over separately compiled patterns, where the last match wins. A
 * last test runs a pattern with many stars over a very long path.
 */
#include "scanner/ignore.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/case_name.hpp"

namespace skav::scanner {
namespace {

// One rule text, one path and the verdict they must give. The path is relative to the root of the
// rules and uses forward slashes.
struct IgnoreCase {
  std::string rules;  // ignore-file text
  std::string path;
  // Tells a folder from a file, since the path carries no trailing slash: build/ matches build
  // only when this is true.
  bool is_dir;
  // None means that no line matched. Whitelist means that a negated line had the last word, which
  // is a different answer even though neither ignores the path.
  IgnoreMatch expected;
};

class IgnoreRulesTest : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoreRulesTest, Matches) {
  const IgnoreCase& c = GetParam();
  // Each case starts from an empty rule set, so no line of another case can decide its verdict.
  IgnoreRules rules;
  rules.add_text(c.rules);
  EXPECT_EQ(rules.matched(c.path, c.is_dir), c.expected) << "rules:\n" << c.rules << "path: " << c.path;
}

// Short names keep each row of the table below readable on one line.
constexpr auto None = IgnoreMatch::None;
constexpr auto Ignore = IgnoreMatch::Ignore;
constexpr auto White = IgnoreMatch::Whitelist;

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoreRulesTest,
    ::testing::Values(
        // A pattern without a slash matches a name at any depth.
        IgnoreCase{"*.log\n", "a.log", false, Ignore}, IgnoreCase{"*.log\n", "deep/er/a.log", false, Ignore},
        IgnoreCase{"*.log\n", "a.log.txt", false, None},
        // "*" and "?" stop at "/".
        IgnoreCase{"a*c\n", "abbc", false, Ignore}, IgnoreCase{"/a*c\n", "ab/c", false, None},
        IgnoreCase{"a?c\n", "a/c", false, None}, IgnoreCase{"a?c\n", "aéc", false, Ignore},
        // Anchoring: a leading or inner slash ties the pattern to the root.
        IgnoreCase{"/old\n", "old", true, Ignore}, IgnoreCase{"/old\n", "x/old", true, None},
        IgnoreCase{"old/\n", "x/y/old", true, Ignore}, IgnoreCase{"doc/frotz\n", "doc/frotz", false, Ignore},
        IgnoreCase{"doc/frotz\n", "a/doc/frotz", false, None},
        // A trailing slash matches directories only.
        IgnoreCase{"build/\n", "build", true, Ignore}, IgnoreCase{"build/\n", "build", false, None},
        // Negation: the last matching line wins.
        IgnoreCase{"*.md\n!keep.md\n", "keep.md", false, White},
        IgnoreCase{"*.md\n!keep.md\n", "drop.md", false, Ignore},
        IgnoreCase{"!keep.md\n*.md\n", "keep.md", false, Ignore}, IgnoreCase{"!.config/\n", ".config", true, White},
        // Escapes, comments, blank lines, trailing spaces.
        IgnoreCase{"\\!x\n", "!x", false, Ignore}, IgnoreCase{"\\#x\n", "#x", false, Ignore},
        IgnoreCase{"#x\n\n   \n", "#x", false, None}, IgnoreCase{"a.md   \n", "a.md", false, Ignore},
        IgnoreCase{"a\\ \n", "a ", false, Ignore}, IgnoreCase{"a\\ \n", "a", false, None},
        IgnoreCase{"a\\*\n", "a*", false, Ignore}, IgnoreCase{"a\\*\n", "ab", false, None},
        IgnoreCase{"x.md\r\n", "x.md", false, Ignore},
        // "**" as a whole component.
        IgnoreCase{"**/foo\n", "foo", false, Ignore}, IgnoreCase{"**/foo\n", "a/b/foo", false, Ignore},
        IgnoreCase{"**/foo/bar\n", "x/foo/bar", false, Ignore}, IgnoreCase{"abc/**\n", "abc/x/y", false, Ignore},
        IgnoreCase{"abc/**\n", "abc", true, None}, IgnoreCase{"a/**/b\n", "a/b", false, Ignore},
        IgnoreCase{"a/**/b\n", "a/x/y/b", false, Ignore}, IgnoreCase{"a/**/b\n", "ab", false, None},
        IgnoreCase{"**\n", "any/thing", false, Ignore}, IgnoreCase{"a**b\n", "axxb", false, Ignore},
        IgnoreCase{"a**b\n", "ax/xb", false, None},
        // Classes: ranges, negation, names; never a "/".
        IgnoreCase{"[ab].md\n", "b.md", false, Ignore}, IgnoreCase{"[ab].md\n", "c.md", false, None},
        IgnoreCase{"[!ab].md\n", "c.md", false, Ignore}, IgnoreCase{"[^ab].md\n", "a.md", false, None},
        IgnoreCase{"[a-c]x\n", "bx", false, Ignore}, IgnoreCase{"[]]\n", "]", false, Ignore},
        IgnoreCase{"[a-]\n", "-", false, Ignore}, IgnoreCase{"[[:digit:]]*\n", "7up", false, Ignore},
        IgnoreCase{"[[:digit:]]*\n", "up", false, None}, IgnoreCase{"/a[!x]b\n", "a/b", false, None},
        // Braces are literal, as in git; matching is case-sensitive.
        IgnoreCase{"{a,b}\n", "a", false, None}, IgnoreCase{"{a,b}\n", "{a,b}", false, Ignore},
        IgnoreCase{"Notes\n", "notes", false, None},
        // Lines that do not compile are left out; the others still count.
        IgnoreCase{"[abc\n*.tmp\n", "x.tmp", false, Ignore}, IgnoreCase{"[abc\n", "[abc", false, None},
        // A byte-order mark at the start is not part of the first pattern.
        IgnoreCase{"\xEF\xBB\xBF"
                   "a.md\n",
                   "a.md", false, Ignore},
        // Bytes that are not UTF-8 compare as bytes.
        IgnoreCase{"caf\xE9\n", "caf\xE9", false, Ignore}, IgnoreCase{"caf?\n", "caf\xE9", false, Ignore}),
    [](const auto& info) {
      // Builds the test's name from the case. GoogleTest requires the names within a suite to be
      // unique, so the rules, the verdict and the path all go into it.
      const IgnoreCase& c = info.param;
      const char* verb = c.expected == Ignore ? "ignores" : c.expected == White ? "keeps" : "passes";
      std::string_view rules = c.rules;
      // Only the last newline is dropped; those between rules stay, so that case_name still sees
      // where one rule ends. The view points into the case itself, which outlives this call.
      if (rules.ends_with('\n')) rules.remove_suffix(1);
      // The extra word keeps a folder case apart from a file case with the same rules and path.
      return c.is_dir ? skav::testing::case_name({rules, verb, "folder", c.path})
                      : skav::testing::case_name({rules, verb, c.path});
    });
;

// A line that must fail to compile, with the complete message expected for it.
struct BadLine {
  std::string line;
  std::string display;
};

class IgnoreCompileErrorTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(IgnoreCompileErrorTest, NamesTheLineAndTheFault) {
  // The line is compiled directly because a rule set leaves bad lines out and goes on, as the [abc
  // cases above show.
  auto r = compile_ignore_line(GetParam().line);
  // Stops the test here if the line compiled, since there would be no error to read below.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoreCompileErrorTest,
                         ::testing::Values(BadLine{"!x[ab",
                                                   "error parsing glob '!x[ab': unclosed character class; missing ']'"},
                                           BadLine{"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
                                           BadLine{"ab\\", "error parsing glob 'ab\\': dangling '\\'"}),
                         [](const auto& info) { return skav::testing::case_name({info.param.line}); });

TEST(IgnoreCompile, BlankAndCommentLinesGiveNoPattern) {
  // The last two have content but no pattern left: a lone slash is only an anchor or a folder
  // mark, and a lone exclamation mark negates nothing.
  for (const char* line : {"", "   ", "# note", "/", "!"}) {
    auto r = compile_ignore_line(line);
    // The result has two layers. The outer one says whether the line is valid, the inner one
    // whether it yields a pattern, so a comment is a success without a pattern and not an error.
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_FALSE(r->has_value()) << line;
  }
}

// The verdict as the table alone gives it: the last pattern that applies
// and matches, each tried in turn.
IgnoreMatch table_verdict(const std::vector<IgnorePattern>& patterns, const std::string& path, bool is_dir) {
  // The decrement sits in the condition because the index is unsigned: it visits size - 1 down to
  // 0 and stops without being used below zero. An empty list skips the loop.
  for (std::size_t k = patterns.size(); k-- > 0;) {
    const IgnorePattern& p = patterns[k];
    // A skipped pattern does not end the search, so an earlier line can still decide. With dist
    // and then dist/, a file named dist passes over the second and is ignored by the first.
    if (p.dir_only && !is_dir) continue;
    // Going backwards, the first match is the last matching line. With *.log and then !keep.log,
    // the path keep.log meets the negated line first and is whitelisted, while a.log falls through
    // to *.log and is ignored.
    if (p.matches(std::string_view(path))) return p.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

// The expected verdicts are computed, not listed: table_verdict gives the plain answer, and
// IgnoreRules must agree with it however it sorts lines into faster kinds. A new kind of pattern
// needs a line in texts, and paths that do and do not match it, to be covered here.
TEST(IgnoreShapes, EveryRuleSetAnswersAsTheTableDoes) {
  // Every pair of lines, then all of them in one set and in the reverse
  // order, so literal lines, affix tests and table lines overtake one
  // another, negated or not, for files and folders.
  const std::vector<std::string> texts = {".DS_Store",
                                          "Thumbs.db",
                                          "*.swp",
                                          "*~",
                                          ".#*",
                                          "~$*.docx",
                                          "*",
                                          "a*b",
                                          "a**b",
                                          "*.log",
                                          "!keep.log",
                                          "!*.md",
                                          "/dist/",
                                          "dist",
                                          "build/",
                                          "/.obsidian/workspace.json",
                                          ".obsidian/cache/",
                                          "doc/frotz",
                                          "**/foo",
                                          "**/foo/bar",
                                          "abc/**",
                                          "**/drafts/**",
                                          "a/**/b",
                                          "**",
                                          "/**",
                                          "[Tt]mp-*.md",
                                          "[!a]*",
                                          "[[:digit:]]*",
                                          "?.md",
                                          "a?c",
                                          "\\!x",
                                          "\\#x",
                                          "a\\*",
                                          "a\\ ",
                                          "x\\[y",
                                          "\\*.md",
                                          "*\\?",
                                          "Entwürfe/",
                                          "*.日本",
                                          "日本*",
                                          "café",
                                          "/café/**",
                                          "caf\xE9",
                                          "caf\xE9*",
                                          "*\xA9",
                                          "\xC3*",
                                          "\xA9x",
                                          "Notes",
                                          "*.MD",
                                          "*.md/",
                                          "!/dist/keep",
                                          "**/x/**/y",
                                          "x*y*z",
                                          "/a/b/",
                                          "a/b/**",
                                          "a/*.md",
                                          "ab*ba",
                                          "日*本"};
  // Besides paths that match, the list holds near misses such as adrafts/x and x.DS_Store, where a
  // test on the end of the text must still respect the slash. The bytes \xC3 and \xA9 together are
  // é; alone they are broken UTF-8, which shows whether prefix and suffix tests cut through a
  // character. The empty path, the lone slash and a//b cover odd component boundaries.
  const std::vector<std::string> paths = {".DS_Store",
                                          "a/.DS_Store",
                                          "a/.DS_Store/x",
                                          "x.DS_Store",
                                          "Thumbs.db",
                                          "n.swp",
                                          "d/n.swp",
                                          ".swp",
                                          "swp",
                                          "note~",
                                          "~",
                                          "a/.#lock",
                                          ".#",
                                          "~$f.docx",
                                          "a",
                                          "ab",
                                          "axb",
                                          "a/b",
                                          "ax/xb",
                                          "a.log",
                                          "deep/keep.log",
                                          "keep.log",
                                          "x.md",
                                          "dist",
                                          "dist/keep",
                                          "x/dist",
                                          "build",
                                          "a/build",
                                          ".obsidian/workspace.json",
                                          "x/.obsidian/workspace.json",
                                          ".obsidian/cache",
                                          "doc/frotz",
                                          "a/doc/frotz",
                                          "foo",
                                          "a/b/foo",
                                          "foo/bar",
                                          "x/foo/bar",
                                          "abc",
                                          "abc/x/y",
                                          "drafts",
                                          "drafts/x",
                                          "a/drafts/x",
                                          "adrafts/x",
                                          "a/b",
                                          "a/x/y/b",
                                          "Tmp-1.md",
                                          "tmp-.md",
                                          "Xmp-1.md",
                                          "7up",
                                          "up",
                                          "x.md",
                                          "abc",
                                          "a/c",
                                          "!x",
                                          "#x",
                                          "a*",
                                          "a ",
                                          "x[y",
                                          "Entwürfe",
                                          "de/Entwürfe",
                                          "f.日本",
                                          "日本語",
                                          "café",
                                          "caf\xE9",
                                          "caf\xE9s",
                                          "café/x",
                                          "x/café/y",
                                          "\xC3\xA9",
                                          "x\xA9",
                                          "\xA9x",
                                          "\xC3\xA9x",
                                          "\xC3",
                                          "notes",
                                          "Notes",
                                          "x.MD",
                                          "a/b/c",
                                          "x/y",
                                          "x/a/y",
                                          "x/q/y",
                                          "xyz",
                                          "x/y/z",
                                          "a/b/x.md",
                                          "a/x.md",
                                          "a/b/c.md",
                                          "",
                                          "/",
                                          "a//b",
                                          "aba",
                                          "abba",
                                          "日本",
                                          "日"};
  std::vector<std::vector<std::string>> sets;
  // Pairs are ordered and include a line with itself, so 58 lines give 3,364 sets and each two
  // lines are tried with either one last.
  for (const auto& a : texts)
    for (const auto& b : texts) sets.push_back({a, b});
  sets.push_back(texts);
  // The braces take the iterator pair as a range, since iterators do not convert to strings.
  // Reversing the order changes which of two matching lines wins.
  sets.push_back({texts.rbegin(), texts.rend()});
  std::size_t checked = 0;
  for (const auto& set : sets) {
    IgnoreRules rules;
    std::vector<IgnorePattern> patterns;
    // The same lines go to both sides in the same order. Order matters, as the last match wins, so
    // patterns must not be sorted or stripped of duplicates.
    for (const auto& line : set) {
      (void)rules.add_line(line);
      // Both layers are checked: p is false for a line that does not compile, *p for one without a
      // pattern. Such lines must be absent from the table because a rule set ignores them too.
      if (auto p = compile_ignore_line(line); p && *p) patterns.push_back(**p);
    }
    for (const auto& path : paths) {
      // Each path is tried both ways, even where the name suggests one, because patterns with a
      // trailing slash apply to folders alone.
      for (bool is_dir : {false, true}) {
        EXPECT_EQ(rules.matched(path, is_dir), table_verdict(patterns, path, is_dir))
            << "first line " << set.front() << " of " << set.size() << ", path " << path << (is_dir ? "/" : "");
        ++checked;
      }
    }
  }
  // Guards against lists that shrink unnoticed. At present 3,366 sets times 91 paths times 2 kinds
  // make 612,612 checks.
  EXPECT_GT(checked, 500000u);
}

TEST(IgnoreMatchCost, LongPathsAndManyStarsStayFast) {
  // The matcher is a table over pattern and text, so a pathological pattern
  // cannot make it backtrack.
  IgnoreRules rules;
  // Each star may stop at many places, and the final b is what no choice can satisfy.
  rules.add_text("a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n");
  // With 20,000 letters a and no b, a matcher that retries the stars one after another would go
  // through a vast number of splits before it could answer None.
  std::string path(20000, 'a');
  EXPECT_EQ(rules.matched(path, false), IgnoreMatch::None);
}

}  // namespace
}  // namespace skav::scanner
