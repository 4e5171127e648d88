/*
 * Checks what the TOML reader reports about a document: the full text of its errors, and the
 * order, origin, spans and datetime text of what it accepts. The error table runs through one
 * helper that turns either outcome into a string, so a single comparison covers both. The other
 * tests walk the parsed tree through references and pointers into the document, which therefore
 * has to stay alive until the checks are done. The last two press on the limits, with very deep
 * nesting and with randomly damaged input.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/toml/toml.hpp"
#include "support/json_member.hpp"

namespace skav::toml {
namespace {

// Gives one string for either outcome. A document that is accepted by mistake yields "accepted: "
// and its content, which can equal none of the expected texts, as they all start with "TOML parse
// error"; the failure then shows what was parsed.
std::string error_of(std::string_view text) {
  auto doc = parse(text);
  if (doc) return "accepted: " + inline_text(doc->root);
  return doc.error().display();
}

// One row of the error table. The texts are C strings, so a document in it ends at its first NUL
// byte and cannot contain one.
struct ErrorCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // characters GoogleTest allows there: letters, digits and underscores.
  const char* name;
  const char* text;
  // The whole display, compared byte for byte, including the spaces before the carets and the
  // final newline.
  const char* display;
};

// Holds no state of its own; it only ties the ErrorCase parameter to the test below.
class SyntaxError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SyntaxError, DisplaysPositionAndMessage) { EXPECT_EQ(error_of(GetParam().text), GetParam().display); }

INSTANTIATE_TEST_SUITE_P(
    Table, SyntaxError,
    ::testing::Values(ErrorCase{"RepeatedRootKey", "a = 1\na = 2\n",
                                "TOML parse error at line 2, column 1\n"
                                "  |\n"
                                "2 | a = 2\n"
                                "  | ^\n"
                                "duplicate key `a` in document root\n"},
                      ErrorCase{"RepeatedKeyInTable", "[vault]\nvisibility = 'public'\nvisibility = 'private'\n",
                                "TOML parse error at line 3, column 1\n"
                                "  |\n"
                                "3 | visibility = 'private'\n"
                                "  | ^^^^^^^^^^\n"
                                "duplicate key `visibility` in table `vault`\n"},
                      ErrorCase{"RepeatedHeader", "[a.b]\nx = 1\n[a.b]\n",
                                "TOML parse error at line 3, column 4\n"
                                "  |\n"
                                "3 | [a.b]\n"
                                "  |    ^\n"
                                "duplicate key `b` in table `a`\n"},
                      ErrorCase{"RepeatedDottedKey", "[t]\nx.y = 1\nx.y = 2\n",
                                "TOML parse error at line 3, column 3\n"
                                "  |\n"
                                "3 | x.y = 2\n"
                                "  |   ^\n"
                                "duplicate key `y` in table `t.x`\n"},
                      ErrorCase{"DottedKeyOverInteger", "a = 1\na.b.c = 2\n",
                                "TOML parse error at line 2, column 1\n"
                                "  |\n"
                                "2 | a.b.c = 2\n"
                                "  | ^\n"
                                "dotted key `a` attempted to extend non-table type (integer)\n"},
                      ErrorCase{"DottedKeyOverInlineTable", "a = { b = {} }\na.b.c = 2\n",
                                "TOML parse error at line 2, column 1\n"
                                "  |\n"
                                "2 | a.b.c = 2\n"
                                "  | ^\n"
                                "dotted key `a` attempted to extend non-table type (inline table)\n"},
                      ErrorCase{"HeaderOverArray", "a = [1]\n[a.b]\n",
                                "TOML parse error at line 2, column 2\n"
                                "  |\n"
                                "2 | [a.b]\n"
                                "  |  ^\n"
                                "dotted key `a` attempted to extend non-table type (array)\n"},
                      ErrorCase{"DottedKeyIntoHeaderTable", "[a.b]\n[a]\nb.c = 1\n",
                                "TOML parse error at line 3, column 1\n"
                                "  |\n"
                                "3 | b.c = 1\n"
                                "  | ^\n"
                                "duplicate key `b` in table `a`\n"},
                      ErrorCase{"ArrayHeaderOverTable", "[a]\n[[a]]\n",
                                "TOML parse error at line 2, column 3\n"
                                "  |\n"
                                "2 | [[a]]\n"
                                "  |   ^\n"
                                "duplicate key `a` in document root\n"},
                      ErrorCase{"MissingValue", "a = \n",
                                "TOML parse error at line 1, column 5\n"
                                "  |\n"
                                "1 | a = \n"
                                "  |     ^\n"
                                "expected a value, found a newline\n"},
                      ErrorCase{"MissingValueAtEnd", "a =",
                                "TOML parse error at line 1, column 4\n"
                                "  |\n"
                                "1 | a =\n"
                                "  |    ^\n"
                                "expected a value, found end of input\n"},
                      ErrorCase{"CaretsCoverTheToken", "n = 01234\n",
                                "TOML parse error at line 1, column 5\n"
                                "  |\n"
                                "1 | n = 01234\n"
                                "  |     ^^^^^\n"
                                "invalid number `01234`\n"},
                      ErrorCase{"ColumnsCountCharacters", "k = \"\xC3\xA9\xC3\xA9\" 1\n",
                                "TOML parse error at line 1, column 10\n"
                                "  |\n"
                                "1 | k = \"\xC3\xA9\xC3\xA9\" 1\n"
                                "  |          ^\n"
                                "expected a newline, found `1`\n"},
                      ErrorCase{"CaretsStopAtLineEnd", "s = \"\"\"abc\n",
                                "TOML parse error at line 1, column 5\n"
                                "  |\n"
                                "1 | s = \"\"\"abc\n"
                                "  |     ^\n"
                                "unterminated string\n"},
                      ErrorCase{"WideGutter", "\n\n\n\n\n\n\n\n\n\n\nx = 1 2\n",
                                "TOML parse error at line 12, column 7\n"
                                "   |\n"
                                "12 | x = 1 2\n"
                                "   |       ^\n"
                                "expected a newline, found `2`\n"},
                      ErrorCase{"ByteOrderMarkIsNotAColumn", "\xEF\xBB\xBF= 1\n",
                                "TOML parse error at line 1, column 1\n"
                                "  |\n"
                                "1 | = 1\n"
                                "  | ^\n"
                                "expected a key, found `=`\n"},
                      ErrorCase{"CarriageReturnNotShown", "a = 1\r\nb = @\r\n",
                                "TOML parse error at line 2, column 5\n"
                                "  |\n"
                                "2 | b = @\n"
                                "  |     ^\n"
                                "expected a value, found `@`\n"},
                      ErrorCase{"BadEscape", "s = \"a\\qb\"\n",
                                "TOML parse error at line 1, column 7\n"
                                "  |\n"
                                "1 | s = \"a\\qb\"\n"
                                "  |       ^^\n"
                                "invalid escape sequence `\\q`\n"},
                      ErrorCase{"OutOfRange", "n = 9223372036854775808\n",
                                "TOML parse error at line 1, column 5\n"
                                "  |\n"
                                "1 | n = 9223372036854775808\n"
                                "  |     ^^^^^^^^^^^^^^^^^^^\n"
                                "integer `9223372036854775808` is out of range of a 64-bit signed integer\n"},
                      ErrorCase{"BadDate", "d = 2023-02-29\n",
                                "TOML parse error at line 1, column 5\n"
                                "  |\n"
                                "1 | d = 2023-02-29\n"
                                "  |     ^^^^^^^^^^\n"
                                "invalid date or time `2023-02-29`\n"},
                      ErrorCase{"InvalidUtf8", "a = \"\xFF\"\n",
                                "TOML parse error at line 1, column 6\n"
                                "  |\n"
                                "1 | a = \"\xFF\"\n"
                                "  |      ^\n"
                                "invalid UTF-8\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table keeps entries as they were written, while sorted_entries gives pointers to them in
// another order without disturbing the first.
TEST(TomlReader, KeepsDocumentOrderAndOffersByteOrder) {
  auto doc = parse("b = 1\n\"a\" = 2\nc.z = 3\nc.\"\xC3\xA9\" = 4\nc.Z = 5\n");
  ASSERT_TRUE(doc);
  const Table& root = doc->table();
  // Five assignments give three root entries, since the three c. keys share one table.
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.entries()[0].key, "b");
  EXPECT_EQ(root.entries()[1].key, "a");
  EXPECT_EQ(root.sorted_entries()[0]->key, "a");
  const Table& c = skav::testing::member(root, "c").as_table();
  // No header names c; the dotted keys alone created it, which is recorded as an origin apart from
  // Implicit, yet implicit() holds for it too.
  EXPECT_EQ(c.origin(), Origin::Dotted);
  EXPECT_TRUE(c.implicit());
  std::vector<std::string> sorted;
  for (const Entry* e : c.sorted_entries()) sorted.push_back(e->key);
  // The order is that of unsigned bytes: "Z" is 0x5A, "z" is 0x7A and "é" starts with 0xC3. A
  // comparison by signed char would put "é" first, and one by letter would not part "Z" from "z"
  // this way.
  EXPECT_EQ(sorted, (std::vector<std::string>{"Z", "z", "\xC3\xA9"}));
}

// Spans are byte offsets into the input, with the end one past the last byte, so end - begin is
// the length that substr wants.
TEST(TomlReader, RecordsSpansOfKeysValuesAndHeaders) {
  const std::string text = "\"k\" = 'xy'\n[a.b]\nn = [1, 2]\n[[t]]\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  const Table& root = doc->table();
  // No token stands for the root table, so its span is empty and marks where the content begins.
  EXPECT_EQ(doc->root.span(), (Span{0, 0}));
  const Entry* k = root.find_entry("k");
  ASSERT_TRUE(k);
  // The quotes belong to the key's span: "k" with them fills bytes 0 to 2. After the space, the
  // equals sign and another space, 'xy' fills bytes 6 to 9.
  EXPECT_EQ(k->key_span, (Span{0, 3}));
  EXPECT_EQ(k->value.span(), (Span{6, 10}));
  const Value* a = root.find("a");
  // Only the path of [a.b] mentions a, so no header of its own exists to point at and the span is
  // absent.
  EXPECT_EQ(a->as_table().origin(), Origin::Implicit);
  EXPECT_FALSE(a->span());
  const Value* b = a->as_table().find("b");
  EXPECT_EQ(b->as_table().origin(), Origin::Header);
  // A header table's span covers the header alone, not the entries below it.
  EXPECT_EQ(text.substr(b->span()->begin, b->span()->end - b->span()->begin), "[a.b]");
  const Value* n = b->as_table().find("n");
  EXPECT_EQ(text.substr(n->span()->begin, n->span()->end - n->span()->begin), "[1, 2]");
  const Value* t = root.find("t");
  ASSERT_TRUE(t->is_array());
  // An array made by [[t]] is told apart from one written as a value in brackets, and its element
  // has an origin of its own as well.
  EXPECT_TRUE(t->as_array().of_tables());
  EXPECT_EQ(t->as_array().items()[0].as_table().origin(), Origin::ArrayElement);
  // Only the start of this span is checked, by reading the five bytes of the header from there.
  EXPECT_EQ(text.substr(t->span()->begin, 5), "[[t]]");
}

// [a.b] creates a without defining it, so one later [a] is allowed and turns it from Implicit into
// Header, with a span. A header repeated for an already defined table is refused, as
// RepeatedHeader shows.
TEST(TomlReader, LaterHeaderDefinesAnImplicitTable) {
  auto doc = parse("[a.b]\n[a]\nx = 1\n");
  ASSERT_TRUE(doc) << doc.error().display();
  const Value* a = doc->table().find("a");
  EXPECT_EQ(a->as_table().origin(), Origin::Header);
  EXPECT_TRUE(a->span());
}

TEST(TomlReader, SkipsByteOrderMark) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xBFa" in one
  // piece would be read as a single escape too large for a char.
  auto with = parse(
      "\xEF\xBB\xBF"
      "a = 1\n");
  auto without = parse("a = 1\n");
  ASSERT_TRUE(with);
  ASSERT_TRUE(without);
  EXPECT_TRUE(same_content(with->root, without->root));
  // Offsets count from the first byte of the input, so the three bytes of the mark are included
  // here, although error columns leave them out.
  EXPECT_EQ(with->root.span(), (Span{3, 3}));
}

// A datetime as a document may write it, with the kind and the text the reader should give for it.
struct DatetimeCase {
  const char* text;
  DatetimeKind kind;
  const char* canonical;
};

TEST(TomlReader, DatetimesKeepTheirTextInCanonicalForm) {
  // The canonical form has "T" and "Z" in upper case, also for a space between date and time.
  // Trailing zeros of the fraction go, so .999900 becomes .9999 and .000 disappears altogether,
  // and digits after the ninth are dropped. The offset and a second of 60 stay as written.
  const DatetimeCase cases[] = {
      {"1979-05-27T07:32:00Z", DatetimeKind::OffsetDateTime, "1979-05-27T07:32:00Z"},
      {"1979-05-27 07:32:00z", DatetimeKind::OffsetDateTime, "1979-05-27T07:32:00Z"},
      {"1979-05-27t00:32:00.999900-07:00", DatetimeKind::OffsetDateTime, "1979-05-27T00:32:00.9999-07:00"},
      {"1979-05-27T07:32:00.000", DatetimeKind::LocalDateTime, "1979-05-27T07:32:00"},
      {"1979-05-27T07:32:00.1234567891", DatetimeKind::LocalDateTime, "1979-05-27T07:32:00.123456789"},
      {"1979-05-27", DatetimeKind::LocalDate, "1979-05-27"},
      {"07:32:00.5", DatetimeKind::LocalTime, "07:32:00.5"},
      {"2016-12-31T23:59:60Z", DatetimeKind::OffsetDateTime, "2016-12-31T23:59:60Z"},
  };
  for (const auto& c : cases) {
    auto doc = parse(std::string("d = ") + c.text + "\n");
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().display();
    const Value* d = doc->table().find("d");
    // Has to stop the test on a mismatch, since the next lines read the value as a datetime.
    ASSERT_TRUE(d->is_datetime()) << c.text;
    EXPECT_EQ(d->as_datetime().kind, c.kind) << c.text;
    EXPECT_EQ(d->as_datetime().text, c.canonical);
  }
}

TEST(TomlReader, NestingDepthIsLimited) {
  // Gives n empty arrays inside each other: nested(2) is "a = [[]]".
  auto nested = [](std::size_t n) { return "a = " + std::string(n, '[') + std::string(n, ']') + "\n"; };
  // The checks lie one below and one above the limit; what happens at exactly kMaxDepth is left
  // open here.
  EXPECT_TRUE(parse(nested(kMaxDepth - 1)));
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nesting deeper than 128 levels");
  // These tables are never closed, so the document would be refused in any case. What counts is
  // that the parser gets to that refusal without using up the stack on 100000 levels.
  std::string inline_tables = "a = ";
  for (int i = 0; i < 100000; ++i) inline_tables += "{b=";
  EXPECT_FALSE(parse(inline_tables));
  // This header is well formed and only too long, with 100001 parts, so the refusal can come from
  // nothing but a limit on the depth of key paths.
  std::string header = "[a";
  for (int i = 0; i < 100000; ++i) header += ".a";
  EXPECT_FALSE(parse(header + "]\n"));
  // The same path length as a dotted key, as it makes nested tables without any header.
  std::string dotted = "a";
  for (int i = 0; i < 100000; ++i) dotted += ".a";
  EXPECT_FALSE(parse(dotted + " = 1\n"));
}

// Asks only that parse returns for each damaged input and that a refusal has a text to show;
// whether a given input is accepted does not matter.
TEST(TomlReader, NeverCrashesOnMangledInput) {
  // Both seeds are valid documents, so a few edits leave most of the syntax intact and the damage
  // reaches deep into the parser instead of failing at the first byte.
  const std::string seeds[] = {
      "[a.b]\nx = [1, {y = \"z\\u00e9\"}, 1979-05-27T07:32:00Z]\n[[c]]\nd.e = '''q'''\n",
      "s = \"\"\"a\\\n  b\"\"\"\nf = -1.5e-3\nh = 0xDEAD_beef\n",
  };
  // The seed is fixed, and the numbers are reduced with % and not by a standard distribution,
  // whose results may differ between libraries. The same inputs thus come up on each run, and a
  // failure can be repeated.
  std::mt19937 rng(12345);
  // Mostly characters that mean something in TOML, plus the bytes of "é" and 0xFF. Bytes are
  // picked singly, so the result is often broken UTF-8.
  const char alphabet[] = "[]{}=.,\"'\\#\n\r\t ab01_-+:eTZ\xC3\xA9\xFF";
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      // Each round starts from the intact seed, so damage does not pile up over the 3000 rounds.
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      // One to four edits. The check for an empty string protects the % s.size() below from a
      // division by zero, as erasing can shorten the text.
      for (int i = 0; i < edits && !s.empty(); ++i) {
        std::size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s.erase(at, 1); break;
          // sizeof counts the literal's closing NUL, so 1 is taken off to keep it from being
          // picked.
          case 1: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
          default: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        }
      }
      auto doc = parse(s);
      if (!doc) {
        // Displaying the error is part of the test: it has to find the line and column again in a
        // text that may be cut or not valid UTF-8.
        std::string shown = doc.error().display();
        EXPECT_FALSE(shown.empty());
      }
    }
  }
}

}  // namespace
}  // namespace skav::toml
