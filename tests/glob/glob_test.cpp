/*
 * Checks the glob compiler through two tables, one of patterns that compile and one of patterns
 * that must be refused, with separate tests for options, oversized patterns and sets. Each row
 * becomes a test of its own: the pattern is compiled, and then either the match verdict or the
 * error's kind, text and pattern is compared. Compiling returns a result that holds a glob or an
 * error, so each test asserts which one it has before reading it. The set tests add the rule that
 * the order of members decides which one is reported.
 */
#include "base/glob/glob.hpp"

#include <gtest/gtest.h>
#include "support/case_name.hpp"

namespace skav::glob {
namespace {

// One row of the match table: whether the pattern covers the whole path, not just a part of it.
struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

class GlobMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatch, MatchesWholePath) {
  const MatchCase& c = GetParam();
  auto g = Glob::compile(c.pattern);
  // The streamed text is evaluated only when the assertion fails, so error() is read only when
  // there is an error.
  ASSERT_TRUE(g) << g.error().display();
  // A failure also prints the regex the pattern was translated to, which shows whether the
  // translation or the matching went astray.
  EXPECT_EQ(g->matches(c.path), c.matches) << c.pattern << " vs " << c.path << " via " << g->regex();
}

INSTANTIATE_TEST_SUITE_P(
    Table, GlobMatch,
    ::testing::Values(
        // `*` and `?` cross directories.
        MatchCase{"docs/*.md", "docs/a.md", true}, MatchCase{"docs/*.md", "docs/sub/a.md", true},
        MatchCase{"*.md", "a.md", true}, MatchCase{"*.md", "x/y/z.md", true}, MatchCase{"*.md", "a.mdx", false},
        MatchCase{"a?c", "a/c", true}, MatchCase{"a?c", "abc", true}, MatchCase{"a?c", "ac", false},
        MatchCase{"?", "\xC3\xA9", true},  // one character, two bytes
        MatchCase{"??", "\xC3\xA9", false},
        // Whole path, case-sensitive.
        MatchCase{"docs", "docs", true}, MatchCase{"docs", "docs/a.md", false}, MatchCase{"docs", "my-docs", false},
        MatchCase{"Docs/**", "docs/a.md", false},
        // `**` as a component.
        MatchCase{"**", "", true}, MatchCase{"**", "a/b/c", true}, MatchCase{"**/*.md", "a.md", true},
        MatchCase{"**/*.md", "x/y/a.md", true}, MatchCase{"**/a.md", "a.md", true},
        MatchCase{"**/a.md", "x/ba.md", false}, MatchCase{"docs/**", "docs/a/b.md", true},
        MatchCase{"docs/**", "docs/", true}, MatchCase{"docs/**", "docs", false},
        MatchCase{"docs/**", "docsx/a", false}, MatchCase{"a/**/b", "a/b", true}, MatchCase{"a/**/b", "a/x/y/b", true},
        MatchCase{"a/**/b", "a/xb", false}, MatchCase{"a/**/**/b", "a/b", true}, MatchCase{"**/**/x", "x", true},
        MatchCase{"**/", "anything/at/all", true},
        // Classes.
        MatchCase{"[abc].md", "b.md", true}, MatchCase{"[abc].md", "d.md", false}, MatchCase{"[a-c]x", "bx", true},
        MatchCase{"[!a-c]x", "dx", true}, MatchCase{"[^a-c]x", "bx", false}, MatchCase{"[]]", "]", true},
        MatchCase{"[-a]", "-", true}, MatchCase{"[a-]", "-", true}, MatchCase{"[!]]", "a", true},
        MatchCase{"[!]]", "]", false}, MatchCase{"a[/]b", "a/b", true}, MatchCase{"[*?{]", "{", true},
        MatchCase{"[\\]", "\\", true}, MatchCase{"[!a]", "/", true},
        // Alternatives.
        MatchCase{"*.{md,txt}", "a.txt", true}, MatchCase{"*.{md,txt}", "a.rs", false},
        MatchCase{"{a,b/c}/d", "b/c/d", true}, MatchCase{"a{,.md}", "a.md", true}, MatchCase{"a{,.md}", "a", false},
        MatchCase{"x{}", "x", true}, MatchCase{"{**/a,b}", "x/y/a", true}, MatchCase{"{a/**,b}", "a/q", true},
        MatchCase{"a,b", "a,b", true},
        // Ordinary characters, regex metacharacters included.
        MatchCase{"a\\*b", "a\\xyzb", true}, MatchCase{"a\\b", "a/b", false}, MatchCase{"(a).+$", "(a).+$", true},
        MatchCase{"a.b", "axb", false}, MatchCase{"\xC3\xA9t\xC3\xA9.md", "\xC3\xA9t\xC3\xA9.md", true},
        MatchCase{"*", "line\nbreak", true}),
    [](const auto& info) {
      return skav::testing::case_name({info.param.pattern, info.param.matches ? "matches" : "misses", info.param.path});
    });
;

// One row of the refusal table; display is the complete message, compared character for character.
struct ErrorCase {
  const char* pattern;
  ErrorKind kind;
  const char* display;
};

class GlobFault : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GlobFault, FailsWithItsText) {
  const ErrorCase& c = GetParam();
  auto g = Glob::compile(c.pattern);
  // Should the pattern compile after all, g holds a glob, so the failure message may read its
  // regex.
  ASSERT_FALSE(g) << c.pattern << " compiled to " << g->regex();
  EXPECT_EQ(g.error().kind(), c.kind);
  EXPECT_EQ(g.error().display(), c.display);
  // The error keeps the pattern as it was given, so a caller can name the culprit without parsing
  // the message.
  EXPECT_EQ(g.error().pattern(), c.pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GlobFault,
    ::testing::Values(
        ErrorCase{"a**", ErrorKind::InvalidRecursive,
                  "error parsing glob 'a**': invalid use of **; must be one path component"},
        ErrorCase{"**a", ErrorKind::InvalidRecursive,
                  "error parsing glob '**a': invalid use of **; must be one path component"},
        ErrorCase{"a/**b", ErrorKind::InvalidRecursive,
                  "error parsing glob 'a/**b': invalid use of **; must be one path component"},
        ErrorCase{"a/b**/c", ErrorKind::InvalidRecursive,
                  "error parsing glob 'a/b**/c': invalid use of **; must be one path component"},
        ErrorCase{"***", ErrorKind::InvalidRecursive,
                  "error parsing glob '***': invalid use of **; must be one path component"},
        ErrorCase{"docs/[a", ErrorKind::UnclosedClass,
                  "error parsing glob 'docs/[a': unclosed character class; missing ']'"},
        ErrorCase{"[]", ErrorKind::UnclosedClass, "error parsing glob '[]': unclosed character class; missing ']'"},
        ErrorCase{"[z-a]", ErrorKind::InvalidRange, "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
        ErrorCase{"a}", ErrorKind::UnopenedAlternates,
                  "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
        ErrorCase{"{a,b", ErrorKind::UnclosedAlternates,
                  "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
        ErrorCase{"{a,{b,c}}", ErrorKind::NestedAlternates,
                  "error parsing glob '{a,{b,c}}': nested alternate groups are not allowed"}),
    [](const auto& info) { return skav::testing::case_name({info.param.pattern}); });
// Each pattern occurs in one row of this table, so it is enough to tell the rows apart.
;

TEST(Glob, PatternThatIsNotUtf8IsRefused) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so this fails for its encoding and not for its
  // glob syntax.
  auto g = Glob::compile("a\xFF");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), ErrorKind::Other);
}

TEST(Glob, BackslashAsSeparatorOption) {
  Options o;
  o.backslash_is_separator = true;
  auto g = Glob::compile("notes\\*.md", o);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->matches("notes/a.md"));
  // The option changes how the pattern is read, not the path: the pattern's backslash now stands
  // for "/", and a backslash in the path is not turned into one.
  EXPECT_FALSE(g->matches("notes\\a.md"));
  auto r = Glob::compile("a\\**\\b", o);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->matches("a/b"));
  EXPECT_TRUE(r->matches("a/x/y/b"));
  // Without the option the same pattern puts `**` beside a backslash.
  EXPECT_FALSE(Glob::compile("a\\**\\b"));
}

TEST(Glob, HugePatternFailsWithTheMatchersOwnText) {
  std::string p;
  // Each piece is valid glob syntax and seven bytes long, so the pattern reaches 700,000 bytes and
  // fails on its size alone.
  for (int i = 0; i < 100000; ++i) p += "[a-z]?*";
  auto g = Glob::compile(p);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), ErrorKind::Other);
  // Searching backwards from position 0 can only find the prefix at the very start. The rest of
  // the message comes from the regex library and is left open.
  EXPECT_EQ(g.error().display().rfind("error parsing glob '", 0), 0u);
}

TEST(GlobSet, FirstMatchingMemberInOrder) {
  auto s = GlobSet::compile({"docs/**", "*.md", "x"});
  ASSERT_TRUE(s);
  // "*.md" matches this path as well, since "*" crosses directories; the lower index wins.
  EXPECT_EQ(s->first_match("docs/a.md"), 0u);
  EXPECT_EQ(s->first_match("a.md"), 1u);
  // The largest size_t value is the answer when no member matches.
  EXPECT_EQ(s->first_match("y"), static_cast<std::size_t>(-1));
  EXPECT_FALSE(s->matches("y"));
  // Both "[" and "{" are faulty; the error names the earlier one.
  auto bad = GlobSet::compile({"ok", "[", "{"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().pattern(), "[");
}

}  // namespace
}  // namespace skav::glob
