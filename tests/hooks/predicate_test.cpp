/*
 * Takes the predicate language and the file selectors from text to verdict. The predicate tests
 * parse a string, then check the printed tree, the error with its byte position, or the result of
 * evaluating it over YAML that has gone through the scanner's own frontmatter parser. The selector
 * tests compile a SelectSpec and ask about paths and body probes separately, then about path,
 * frontmatter and body together through matches. The larger tests are tables whose loops stream
 * the row's text into the assertion, so a failure names its row.
 */
#include "hooks/predicate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "scanner/frontmatter.hpp"

namespace skav::hooks::predicate {
namespace {

// Adds the fences and the newline before the closing one, so a row gives bare YAML and can hold
// several keys, as in "status: published\nhidden: true".
json::Value fm(const std::string& yaml) { return scanner::parse_frontmatter("---\n" + yaml + "\n---\n"); }

// Success yields a fixed word, so comparing against an expected error fails with a readable
// difference and never touches error() on a parsed predicate.
std::string parse_error(const std::string& text) {
  auto p = parse(text);
  return p ? "parsed" : p.error().display();
}

// EXPECT_TRUE records a failure but carries on, so the return tests p again before using it. A row
// that expects false therefore still fails when its predicate does not parse.
bool holds(const std::string& predicate, const std::string& yaml) {
  auto p = parse(predicate);
  EXPECT_TRUE(p) << predicate << ": " << (p ? "" : p.error().display());
  return p && p->eval(fm(yaml));
}

// `&&` binds tighter than `||`, equal operators group to the left, and `!` takes in the whole
// comparison after it, so `!a == 1` means not (a == 1). A hyphen inside a name belongs to the
// name: `last-modified` is one path, not a subtraction.
TEST(PredicateLanguage, Precedence) {
  for (auto [text, tree] : std::vector<std::pair<const char*, const char*>>{
           {"a || b && c", "Or(a, And(b, c))"},
           {"a || b || c", "Or(Or(a, b), c)"},
           {"!a == 1", "Not(Compare(a == 1))"},
           {"(a || b) && c", "And(Or(a, b), c)"},
           {"x.y[-1] != 'q'", "Compare(x.y[-1] != \"q\")"},
           {"tags contains 'x' || title matches '^How'", "Or(Contains(tags, \"x\"), Matches(title, \"^How\"))"},
           {"owner is not null && k is null", "And(IsNotNull(owner), IsNull(k))"},
           {"n >= 1.5e3 && m < -2", "And(Compare(n >= 1500.0), Compare(m < -2))"},
           {"last-modified", "last-modified"},
       }) {
    auto p = parse(text);
    // The streamed text is evaluated only when the assertion fails, so error() is reached only
    // after a failed parse.
    ASSERT_TRUE(p) << text << ": " << p.error().display();
    // The printed tree shows the grouping through its nesting. Literals come out normalised: 'q'
    // gets double quotes and 1.5e3 becomes 1500.0.
    EXPECT_EQ(p->debug_text(), tree) << text;
  }
}

TEST(PredicateLanguage, ErrorsAndTheirPositions) {
  // Positions are byte offsets from zero. In "(a b" the error is at 3, where b stands; when input
  // runs out it is the text's length, as 4 for "x ==". An unterminated string points to its
  // opening quote, a dangling escape to the backslash, and a bad regex to the start of its
  // literal. Blank text reports 0 whatever its length.
  for (auto [text, message, pos] : std::vector<std::tuple<std::string, std::string, std::size_t>>{
           {"", "empty predicate expression (omit `frontmatter_where` instead)", 0},
           {"  \n", "empty predicate expression (omit `frontmatter_where` instead)", 0},
           {"(a", "expected `)` before end of input", 2},
           {"(a b", "expected `)`", 3},
           {"x == 1 == 2", "trailing input after expression: Eq", 7},
           {"x = 1", "expected `==`", 2},
           {"a & b", "expected `&&`", 2},
           {"a | b", "expected `||`", 2},
           {"1 == x", "expected identifier at start of path, got Int(1)", 0},
           {"x == y", "expected literal value, got Ident(\"y\")", 5},
           {"x ==", "expected literal value", 4},
           {"x is", "expected `null` after `is`", 4},
           {"x is 5", "expected `null` after `is` (or `is not`)", 5},
           {"x is not", "expected `null` after `is`", 8},
           {"title matches 5", "`matches` operator requires a string regex literal", 14},
           {"a.1", "expected identifier after `.`", 2},
           {"a.", "expected identifier after `.`", 2},
           {"a[x]", "expected integer index inside `[...]`", 2},
           {"a[1", "expected `]` before end of input", 3},
           {"a[1 b", "expected `]`", 4},
           {"'a'", "expected identifier at start of path, got Str(\"a\")", 0},
           {"x == 'unterminated", "unterminated string literal", 5},
           {"x == 'a\\", "unterminated escape sequence in string", 7},
           {"x == 99999999999999999999",
            "invalid integer \"99999999999999999999\": number too large to fit in target type", 5},
           {"x == -99999999999999999999",
            "invalid integer \"-99999999999999999999\": number too small to fit in target type", 5},
           {"x == 1e", "invalid float \"1e\": invalid float literal", 5},
           {"x == -a", "expected digit after `-`", 5},
           {"contains == 1", "expected identifier at start of path, got Contains", 0},
           {"x == 1 $", "unexpected character '$'", 7},
           {"x == 1 \xc3\xa9", "unexpected character '\xc3\xa9'", 7},
           {"x == 1 \xff", "unexpected character '\xef\xbf\xbd'", 7},
           {"!", "expected path", 1},
           {"x == 1.5 )", "trailing input after expression: RParen", 9},
           {"x == 1 y", "trailing input after expression: Ident(\"y\")", 7},
           {"x == 1 2.5", "trailing input after expression: Float(2.5)", 7},
           {"x == 1 1e20", "trailing input after expression: Float(1e20)", 7},
           {"x == 1 0.00001", "trailing input after expression: Float(1e-5)", 7},
           {"x == 1 'a\"b\\n'", "trailing input after expression: Str(\"a\\\"b\\n\")", 7},
           {"x matches '('", "invalid regex: missing ): (", 10},
       }) {
    auto p = parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message, message) << text;
    EXPECT_EQ(p.error().pos, pos) << text;
  }
  // The rows above compare message and position as fields; this pins the display form that joins
  // them. The lone `=` of "x =" sits at byte 2.
  EXPECT_EQ(parse_error("x ="), "frontmatter predicate parse error at byte 2: expected `==`");
}

// A bare path holds only for a real boolean true, so 'yes' and 1 do not count. A missing key or an
// index out of range reads as null: tags[-1] of [a, z] is z, while tags[-3] is null. Integers and
// floats compare by value, but the string '5' is not turned into a number. `contains` looks for an
// element in a list or a substring in a string, and does not search a mapping's keys. `matches`
// finds its pattern anywhere in a string.
TEST(PredicateLanguage, Evaluation) {
  struct Row {
    const char* predicate;
    const char* yaml;
    bool expected;
  };
  // The `big` row holds 2^64 - 1, which does not fit a signed 64-bit integer; wrapped to -1 it
  // would wrongly compare below 5. Booleans can be tested for equality but have no order, so false
  // < true does not hold.
  for (const Row& r : std::vector<Row>{
           {"hidden", "hidden: true", true},
           {"hidden", "hidden: 'yes'", false},
           {"hidden", "hidden: 1", false},
           {"hidden", "other: 1", false},
           {"!hidden", "hidden: 'yes'", true},
           {"!hidden", "hidden: true", false},
           {"tags[-1] == 'z'", "tags: [a, z]", true},
           {"tags[2] == 'z'", "tags: [a, z]", false},
           {"tags[-3] is null", "tags: [a, z]", true},
           {"tags[0] == 'a'", "tags: [a, z]", true},
           {"count >= 3", "count: 3", true},
           {"count >= 3", "count: 3.5", true},
           {"count >= 3", "count: '5'", false},
           {"count < 3", "count: -4", true},
           {"big > 5", "big: 18446744073709551615", true},
           {"score == 3", "score: 3.0", true},
           {"score == 3.5", "score: 3", false},
           {"score != 3.5", "score: 3", true},
           {"tags contains 'x'", "tags: [x, y]", true},
           {"tags contains 'x'", "tags: box", true},
           {"tags contains 'x'", "tags: {x: 1}", false},
           {"tags contains 2", "tags: [1, 2.0]", true},
           {"owner is null", "a: 1", true},
           {"owner is null", "owner: ~", true},
           {"owner != null", "a: 1", false},
           {"owner != null", "owner: ~", false},
           {"owner == null", "a: 1", true},
           {"x != 1", "a: 1", true},
           {"owner is not null", "owner: me", true},
           {"x matches 'a\\d+'", "x: ba12", true},
           {"x matches 'a\\d+'", "x: 12", false},
           {"x matches '.'", "x: 5", false},
           {"title < 'b'", "title: a", true},
           {"title < 'ab'", "title: a", true},
           {"title > 'a'", "title: a", false},
           {"flag == true", "flag: true", true},
           {"flag < true", "flag: false", false},
           {"a.b.c == 'd'", "a: {b: {c: d}}", true},
           {"a.b.c == 'd'", "a: {b: [c]}", false},
           {"status == 'published' && !hidden", "status: published", true},
           {"status == 'published' && !hidden", "status: published\nhidden: true", false},
           {"(a || b) && c", "b: true\nc: true", true},
       }) {
    EXPECT_EQ(holds(r.predicate, r.yaml), r.expected) << r.predicate << " over " << r.yaml;
  }
  // NaN is unordered, so `>=` has to be false here. Computing it as "not less than" would give
  // true.
  auto nan = parse("x >= 0");
  ASSERT_TRUE(nan);
  EXPECT_FALSE(nan->eval(fm("x: .nan")));
  // NaN equals no number, so the result does not depend on the value the literal's other members
  // default to.
  EXPECT_FALSE(literal_equals(json::Value(std::nan("")), PredicateLiteral{PredicateLiteral::Kind::Float}));
}

TEST(PredicateLanguage, HostileTextsStayBoundedAndLinear) {
  // Deep parentheses and negations are refused, not recursed into.
  std::string deep(100000, '(');
  auto p = parse(deep + "a");
  ASSERT_FALSE(p);
  // The permitted 128 levels take bytes 0 to 127, so the first parenthesis refused is the one at
  // byte 128. The message below spells out 128, so a change to the constant has to be made there
  // too.
  EXPECT_EQ(p.error().pos, kMaxPredicateDepth);
  EXPECT_EQ(p.error().message, "expression nested too deeply (more than 128 levels)");
  EXPECT_FALSE(parse(std::string(100000, '!') + "a"));
  // Exactly the maximum depth still parses, which pins the limit from the other side.
  std::string nested = std::string(kMaxPredicateDepth, '(') + "a" + std::string(kMaxPredicateDepth, ')');
  ASSERT_TRUE(parse(nested));

  // Long flat chains parse and evaluate without depth.
  std::string chain = "a";
  // `||` groups to the left, so the tree is nested about as deep as the chain is long. Code that
  // recursed once per term, in evaluation or in destruction, could exhaust the stack here, and the
  // depth limit must not count these terms.
  for (int i = 0; i < 200000; ++i) chain += " || a";
  const auto start = std::chrono::steady_clock::now();
  auto c = parse(chain);
  ASSERT_TRUE(c);
  // With `a` missing, none of the 200001 terms holds, so no short circuit can end the evaluation
  // early. This is the costly case.
  EXPECT_FALSE(c->eval(fm("b: 1")));
  EXPECT_TRUE(c->eval(fm("a: true")));
  // A broad margin: the work is a few passes over 1.2 MB.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// An untouched spec takes .md files at any depth and refuses other extensions. With no predicate
// and no probes set, empty frontmatter and an empty body pass.
TEST(Selectors, Defaults) {
  auto s = compile_selector(SelectSpec{});
  ASSERT_TRUE(s);
  const json::Value empty = json::Value(json::Value::Object{});
  EXPECT_TRUE(s->matches({"a.md", empty, ""}));
  EXPECT_TRUE(s->matches({"x/y/b.md", empty, ""}));
  EXPECT_FALSE(s->matches({"c.fountain", empty, ""}));
}

TEST(Selectors, PathTests) {
  struct Row {
    std::vector<std::string> include, exclude;
    const char* path;
    bool expected;
  };
  for (const Row& r : std::vector<Row>{
           {{"*.md"}, {}, "notes/a.md", true},
           {{"Notes/*.md"}, {}, "notes/a.md", false},
           {{}, {}, "a.md", false},
           {{"**/*.md"}, {"archive/**"}, "archive/a.md", false},
           {{"**/*.md"}, {"archive/**"}, "archive/x/b.md", false},
           {{"**/*.md"}, {"archive/**"}, "archived.md", true},
           {{"notes/*.md"}, {}, "notes\\a.md", true},
           {{"notes\\*.md"}, {}, "notes\\a.md", true},
           {{"notes\\*.md"}, {}, "notes/a.md", true},
           {{"a{,.md}"}, {}, "a", false},
           {{"a{,.md}"}, {}, "a.md", true},
       }) {
    // Both lists are set explicitly, so a row with {} has an empty include list, which selects
    // nothing. That differs from leaving the field at its default.
    auto s = compile_selector(SelectSpec{.include = r.include, .exclude = r.exclude});
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->path_matches(r.path), r.expected) << r.path;
  }
}

// The first row has a bad include and a bad exclude, and the include is the one reported. Among
// probes the first bad pattern wins, quoted without its "re:" prefix. An empty frontmatter_where
// is an error, not the same as an absent one.
TEST(Selectors, CompileErrors) {
  struct Row {
    SelectSpec spec;
    SelectorError::Kind kind;
    std::string display;
  };
  for (const Row& r : std::vector<Row>{
           {{.include = {"docs/[a"}, .exclude = {"{"}},
            SelectorError::Kind::InvalidInclude,
            "invalid include glob \"docs/[a\": error parsing glob 'docs/[a': unclosed character class; missing ']'"},
           {{.include = {"{a,{b,c}}"}},
            SelectorError::Kind::InvalidInclude,
            "invalid include glob \"{a,{b,c}}\": error parsing glob '{a,{b,c}}': nested alternate groups are not "
            "allowed"},
           {{.exclude = {"a**"}},
            SelectorError::Kind::InvalidExclude,
            "invalid exclude glob \"a**\": error parsing glob 'a**': invalid use of **; must be one path component"},
           {{.exclude = {"[z-a]"}},
            SelectorError::Kind::InvalidExclude,
            "invalid exclude glob \"[z-a]\": error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
           {{.frontmatter_where = ""},
            SelectorError::Kind::InvalidPredicate,
            "invalid frontmatter predicate: frontmatter predicate parse error at byte 0: empty predicate expression "
            "(omit `frontmatter_where` instead)"},
           {{.content_probe = {"ok", "re:(", "re:["}},
            SelectorError::Kind::InvalidContentProbe,
            "invalid content_probe regex \"(\": missing ): ("},
       }) {
    auto s = compile_selector(r.spec);
    ASSERT_FALSE(s) << r.display;
    EXPECT_EQ(s.error().kind, r.kind);
    EXPECT_EQ(s.error().display(), r.display);
  }
  std::string huge = "re:";
  // Each piece is valid syntax, but together they ask for 200 * 1000 repeats of a wide character
  // class, so the refusal comes from the size of the compiled program.
  for (int i = 0; i < 200; ++i) huge += "[a-z\\x{100}-\\x{10ffff}]{1000}";
  auto big = compile_probe(huge);
  ASSERT_FALSE(big);
  // rfind with position 0 can match only at the start, making this a prefix test. The number that
  // follows in the message is left open.
  EXPECT_EQ(big.error().message.rfind("Compiled regex exceeds size limit of ", 0), 0u) << big.error().message;
}

// Only a lower-case "re:" marks a regex; "RE:x" is searched for as plain text. With the flag off
// one hit is enough, with it on each probe must hit: body "b" passes {a, b} in the first mode and
// fails in the second. An empty probe matches even an empty body, and an empty list passes.
TEST(Selectors, ContentProbes) {
  struct Row {
    std::vector<std::string> probes;
    bool all;
    const char* body;
    bool expected;
  };
  for (const Row& r : std::vector<Row>{
           {{"RE:x"}, false, "a RE:x b", true},
           {{"RE:x"}, false, "x", false},
           {{"WIP", "re:^# "}, false, "text WIP", true},
           {{"WIP", "re:^# "}, true, "text WIP", false},
           {{"WIP", "re:^# "}, true, "# T\nWIP", true},
           {{"WIP"}, false, "", false},
           {{""}, false, "", true},
           {{}, true, "", true},
           {{"a", "b"}, false, "b", true},
           {{"a", "b"}, true, "b", false},
       }) {
    auto s = compile_selector(SelectSpec{.content_probe = r.probes, .require_all_probes = r.all});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->probes_match(r.body), r.expected) << r.body;
  }
}

TEST(Selectors, AllFourTestsInOrder) {
  auto s = compile_selector(SelectSpec{.include = {"notes/**"},
                                       .exclude = {"notes/old/**"},
                                       .content_probe = {"TODO"},
                                       .frontmatter_where = "draft != true"});
  ASSERT_TRUE(s);
  const json::Value draft = fm("draft: true");
  const json::Value plain = fm("a: 1");
  // The baseline passes each test; the page has no `draft` key, and null != true holds. Each
  // refusal below changes one input from it, so that input alone must be enough to refuse.
  EXPECT_TRUE(s->matches({"notes/a.md", plain, "TODO"}));
  EXPECT_FALSE(s->matches({"notes/a.md", draft, "TODO"}));
  EXPECT_FALSE(s->matches({"notes/a.md", plain, "done"}));
  // This path matches the include as well, so the refusal has to come from the exclude.
  EXPECT_FALSE(s->matches({"notes/old/a.md", plain, "TODO"}));
  EXPECT_FALSE(s->matches({"other/a.md", plain, "TODO"}));
}

}  // namespace
}  // namespace skav::hooks::predicate
