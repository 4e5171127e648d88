/*
 * Exercises the lexer stage on its own: text is prepared by stripping comments and #lang lines,
 * read into S-expressions held by an arena, and offsets are mapped back to lines for error
 * reports. The reader cases flatten forms to one bracketed string, so nesting and atom text are
 * compared together, and they also compare the input left unread. Reading stops at the first thing
 * that cannot be a complete form; the forms before it are kept.
 */
#include <gtest/gtest.h>

#include "torvane/parser/lexer.hpp"

using namespace torvane::parser::tvl::lexer;

namespace {
// Forms written back compactly: atoms as [text], lists in parentheses.
std::string show(const SExpr& e) {
  // Brackets keep an empty atom, [], distinct from an empty list, ().
  if (e.is_atom()) return "[" + std::string(e.text()) + "]";
  std::string s = "(";
  for (const SExpr& i : e.items()) s += show(i);
  return s + ")";
}
// The arena ends with this call, so forms are rendered and the rest copied into owned strings
// before returning.
std::string show_all(std::string_view prepared, std::string* rest = nullptr) {
  FormArena arena;
  ReadResult r = read_forms(prepared, arena);
  std::string s;
  for (const SExpr& f : r.forms) s += show(f);
  if (rest) *rest = std::string(r.rest);
  return s;
}
}  // namespace

TEST(Lexer, PrepareTextRemovesCommentsAndLangLines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a\n", "a"},
      {"a\n\nb", "a\n\nb"},
      {"(p) ; comment\n(q)", "(p) \n(q)"},
      {"(p \"x;y\") ; gone", "(p \"x;y\") "},
      {"(p \"a\\\";b\") ;c", "(p \"a\\\";b\") "},
      {"  #lang torvane\n(p)", "\n(p)"},
      {"\xc2\xa0#language x\n(p)", "\n(p)"},
      {"(p)\r\n(q)\r\n", "(p)\n(q)"},
      {"\"open\n;still a comment\"", "\"open\n"},
      {";;", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_text(c.in), c.out) << c.in;
}

TEST(Lexer, ReadsAtomsStringsAndLists) {
  struct Case {
    const char* in;
    const char* forms;
    const char* rest;
  } cases[] = {
      {"?x -inf 1.5e3 met-by a/b:c über ~p", "[?x][-inf][1.5e3][met-by][a/b:c][über][~p]", ""},
      {"p,q", "[p]", ",q"},
      {"(a (b c) ())", "([a]([b][c])())", ""},
      {"\"a\\\"b\" \"a\\nb\" \"\"", "[a\"b][anb][]", ""},
      {"\"two\nlines\"", "[two\nlines]", ""},
      {"(p) )", "([p])", ")"},
      {"(p) (q", "([p])", "(q"},
      {"(p \"open", "", "(p \"open"},
      {"a\xc2\xa0" "b", "[a]", "\xc2\xa0" "b"},
      {"\f(p)", "", "\f(p)"},
      {"# [x] {y} |z| 'w", "", "# [x] {y} |z| 'w"},
  };
  for (const Case& c : cases) {
    std::string rest;
    EXPECT_EQ(show_all(c.in, &rest), c.forms) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(Lexer, RecordsOffsets) {
  FormArena arena;
  ReadResult r = read_forms("  (a \"b\")\n x", arena);
  ASSERT_EQ(r.forms.size(), 2u);
  EXPECT_EQ(r.forms[0].offset, 2u);
  // A quoted atom's offset is that of its opening quote, 5, although its text starts at 6.
  EXPECT_EQ(r.forms[0].items()[1].offset, 5u);
  EXPECT_EQ(r.forms[1].offset, 11u);
}

TEST(Lexer, RefusesNestingBeyondTheLimit) {
  std::string ok(kMaxDepth, '('), deep(kMaxDepth + 1, '(');
  ok += std::string(kMaxDepth, ')');
  deep += std::string(kMaxDepth + 1, ')');
  FormArena arena;
  EXPECT_FALSE(read_forms(ok, arena).too_deep_at);
  ReadResult r = read_forms(deep, arena);
  // The input is nothing but parentheses, so the first one past the limit sits at offset
  // kMaxDepth.
  EXPECT_EQ(r.too_deep_at, kMaxDepth);
  EXPECT_TRUE(r.forms.empty());
}

TEST(Lexer, LinesAndContext) {
  std::string_view t = "a\n  (b c)  \n\nd";
  EXPECT_EQ(line_of_offset(t, 0), 1u);
  EXPECT_EQ(line_of_offset(t, 2), 2u);
  EXPECT_EQ(line_of_offset(t, 999), 4u);
  EXPECT_EQ(context_line(t, 2), "(b c)");
  EXPECT_EQ(context_line(t, 3), std::nullopt);
  EXPECT_EQ(context_line(t, 4), "d");
  EXPECT_EQ(context_line(t, 5), std::nullopt);
  EXPECT_EQ(context_line(t, 0), std::nullopt);
  LineCursor cur(t);
  EXPECT_EQ(cur.line_of(2), 2u);
  EXPECT_EQ(cur.line_of(13), 4u);
  // Going back after offset 13 must still work; offset 1 is the newline, which belongs to the line
  // it ends.
  EXPECT_EQ(cur.line_of(1), 1u);
}
