/*
 * Follows the [parse] section of .skav/config.toml from its text to a parser name: load the
 * section, compile its rule patterns, then pick a parser for a path. The load tests write a real
 * file into a scratch vault, while the array-form test hands text straight to ParseConfigFile.
 * Picking a parser takes the compiled result and not the config, so a config whose rules or
 * default change has to be compiled again. Error texts with fixed wording are compared in full,
 * down to carets and the final newline.
 */
#include <gtest/gtest.h>

#include "config/parse_config.hpp"
#include "temp_dir.hpp"

namespace skav::config {
namespace {

using testing::TempDir;

// Yields "loaded" on success, so a case that expected an error fails with a readable mismatch and
// the error of a good result is never touched.
std::string parse_load_error(const std::string& text) {
  TempDir vault;
  vault.write(".skav/config.toml", text);
  auto r = ParseConfig::load(vault.path());
  return r ? "loaded" : r.error().display();
}

TEST(ParseConfigLoad, MissingFileOrSectionIsEmpty) {
  TempDir vault;
  auto none = ParseConfig::load(vault.path());
  ASSERT_TRUE(none);
  // A vault without the file is a success that holds the defaults, not an error.
  EXPECT_EQ(*none, ParseConfig{});
  vault.write(".skav/config.toml", "[vault]\nvisibility = 'Nope'\n");
  auto other = ParseConfig::load(vault.path());
  ASSERT_TRUE(other);  // the [vault] view's errors are not this view's
  EXPECT_EQ(*other, ParseConfig{});
}

TEST(ParseConfigLoad, ReadsDefaultAndRulesInFileOrder) {
  TempDir vault;
  vault.write(".skav/config.toml",
              "[parse]\ndefault = 'pandoc'\n[[parse.rule]]\npattern = 'b/**'\nparser = ' B '\n"
              "[[parse.rule]]\npattern = 'a/**'\nparser = ''\n");
  auto c = ParseConfig::load(vault.path());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->default_parser, "pandoc");
  EXPECT_EQ(c->rule, (std::vector<ParserRule>{{"b/**", " B "}, {"a/**", ""}}));
}

TEST(ParseConfigLoad, ArrayForms) {
  // An array can stand in for a table and fills its fields by position, pattern first and parser
  // second. The surplus 'dropped' is ignored, whereas a surplus key in the table form is an error.
  auto c = ParseConfigFile::from_toml("[parse]\nrule = [['*.md', 'pandoc', 'dropped'], ['x', 'y']]\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->parse->rule, (std::vector<ParserRule>{{"*.md", "pandoc"}, {"x", "y"}}));
  auto empty = ParseConfigFile::from_toml("parse = []\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->parse, ParseConfig{});
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct LoadCase {
  const char* name;
  const char* text;
  const char* display;
};

class ParseConfigErrors : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ParseConfigErrors, Displays) { EXPECT_EQ(parse_load_error(GetParam().text), GetParam().display); }

// An unknown key is underlined itself, six carets for weight. A missing key has no place of its
// own, so the header of its table is underlined instead. In NotUtf8 the byte \xc3 opens a two-byte
// sequence that the quote cannot finish; this fails while reading the file, before any TOML
// parsing, so the text has no position.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseConfigErrors,
    ::testing::Values(LoadCase{"ExtraKeyInRule", "[[parse.rule]]\npattern = 'a'\nparser = 'b'\nweight = 1\n",
                               "malformed [parse] config in .skav/config.toml: TOML parse error at line 4, column 1\n"
                               "  |\n"
                               "4 | weight = 1\n"
                               "  | ^^^^^^\n"
                               "unknown field `weight`, expected `pattern` or `parser`\n"},
                      LoadCase{"MisspeltSectionKey", "[parse]\ndefaults = 'x'\n",
                               "malformed [parse] config in .skav/config.toml: TOML parse error at line 2, column 1\n"
                               "  |\n"
                               "2 | defaults = 'x'\n"
                               "  | ^^^^^^^^\n"
                               "unknown field `defaults`, expected `default` or `rule`\n"},
                      LoadCase{"RuleWithoutParser", "[[parse.rule]]\npattern = 'a'\n",
                               "malformed [parse] config in .skav/config.toml: TOML parse error at line 1, column 1\n"
                               "  |\n"
                               "1 | [[parse.rule]]\n"
                               "  | ^^^^^^^^^^^^^^\n"
                               "missing field `parser`\n"},
                      LoadCase{"NotUtf8", "[parse]\ndefault = '\xc3'\n",
                               "could not read .skav/config.toml: stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// The syntax error's own wording is the reader's; only its position matters here.
TEST(ParseConfigErrors, SyntaxErrorKeepsItsPosition) {
  // The broken line lies in [vault], yet it fails the [parse] view too, because a syntax error
  // spoils the whole document. Comparing rfind from 0 with 0 is a test for a prefix.
  std::string d = parse_load_error("[vault]\nvisibility = \n[parse]\ndefault = 'x'\n");
  EXPECT_EQ(d.rfind("malformed [parse] config in .skav/config.toml: TOML parse error at line 2", 0), 0u) << d;
}

TEST(ParseConfigCompile, BadPatternsNameThePatternTwice) {
  struct Row {
    const char* pattern;
    const char* display;
  };
  for (const Row& r : {
           Row{"{a,{b}}",
               "invalid [[parse.rule]] pattern '{a,{b}}': error parsing glob '{a,{b}}': nested alternate "
               "groups are not allowed"},
           Row{"[ab",
               "invalid [[parse.rule]] pattern '[ab': error parsing glob '[ab': unclosed character class; "
               "missing ']'"},
           Row{"docs**/x",
               "invalid [[parse.rule]] pattern 'docs**/x': error parsing glob 'docs**/x': invalid use of "
               "**; must be one path component"},
       }) {
    ParseConfig c;
    // The bad pattern stands between a good rule and another bad one. Getting the middle one's
    // message shows that compiling stops at the first failure in rule order.
    c.rule = {{"*.md", "ok"}, {r.pattern, "p"}, {"[", "never looked at"}};
    auto compiled = ParseConfig::compile_globs(c);
    ASSERT_FALSE(compiled) << r.pattern;
    EXPECT_EQ(compiled.error().display(), r.display);
    EXPECT_EQ(compiled.error().to_error().message(), std::string("failed to load [parse] config: ") + r.display);
  }
}

TEST(ParserFor, FrontmatterThenRulesThenDefault) {
  ParseConfig c;
  // The first matching rule wins: docs/a.md fits both of the first two and gets "pandoc", while
  // docs/a.png fits only the second of them. "notes" matches that exact path, so notes/a.md falls
  // through to the default.
  c.rule = {
      {"docs/*.md", "pandoc"}, {"docs/**", "second"}, {"*.txt", "text"}, {"Docs/**", "upper"}, {"notes", "exact"}};
  auto compiled = ParseConfig::compile_globs(c);
  ASSERT_TRUE(compiled);
  json::Value::Object fm_string{{"parser", json::Value("mdbook")}};
  // A parser that is not a string, or front matter that is a list, counts as no choice at all: the
  // rules decide and no error is raised.
  json::Value::Object fm_number{{"parser", json::Value(5)}};
  json::Value with_parser(fm_string), with_number(fm_number), list(json::Value::Array{});
  struct Row {
    const json::Value* fm;
    const char* path;
    const char* want;
  };
  for (const Row& r : {
           Row{nullptr, "docs/a.md", "pandoc"},
           Row{nullptr, "docs/sub/a.md", "pandoc"},  // `*` crosses "/"
           Row{nullptr, "docs\\sub\\a.md", "pandoc"},
           Row{nullptr, "docs/a.png", "second"},
           Row{nullptr, "deep/x.txt", "text"},
           Row{nullptr, "notes", "exact"},
           Row{nullptr, "notes/a.md", "commonmark"},
           Row{&with_parser, "docs/a.md", "mdbook"},
           Row{&with_number, "docs/a.md", "pandoc"},
           Row{&list, "docs/a.md", "pandoc"},
       }) {
    EXPECT_EQ(ParseConfig::parser_for(r.fm, r.path, *compiled), r.want) << r.path;
  }
  // With no rules left, the configured default answers in place of the "commonmark" used when none
  // is set.
  c.default_parser = "pandoc";
  c.rule.clear();
  auto only_default = ParseConfig::compile_globs(c);
  EXPECT_EQ(ParseConfig::parser_for(nullptr, "x.md", *only_default), "pandoc");
}

}  // namespace
}  // namespace skav::config
