/*
 * Checks the text produced from TOML values, from quoting single keys up to whole documents.
 * Writer builds text call by call in the order given, while to_text prints a finished Table.
 * Several tests feed the result back to parse, so output must be valid TOML as well as match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/toml/toml.hpp"

namespace skav::toml {
namespace {

TEST(TomlWriter, QuotesKeysAndStrings) {
  // Letters, digits, underscore and dash may stay bare. An empty key, a dot or a non-ASCII byte
  // forces quotes; unquoted, a.b would mean b inside a.
  EXPECT_EQ(quote_key("bare_key-1"), "bare_key-1");
  EXPECT_EQ(quote_key(""), "\"\"");
  EXPECT_EQ(quote_key("a.b"), "\"a.b\"");
  EXPECT_EQ(quote_key("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(quote_string("a\"b\\c\n\t\x01\x7f\xC3\xA9"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007F\xC3\xA9\"");
  EXPECT_EQ(format_float(3.0), "3.0");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(1e16), "1e+16");
  EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_float(std::nan("")), "nan");
}

TEST(TomlWriter, WritesLinesInTheCallersOrder) {
  Writer w;
  // A key belongs to the latest header, so version has to come before the first table call to stay
  // at the root.
  w.comment("Grants of this vault.\nEdited by skav.")
      .integer("version", 1)
      .table({"vault"})
      .string("visibility", "public")
      .array_table({"grant"})
      .string("id", "g-1")
      .strings("pages", {"docs/**", "a \"b\""})
      .boolean("revoked", false)
      .array_table({"grant"})
      .value("when", Value(Datetime{DatetimeKind::LocalDate, "2024-01-02"}))
      .table({"odd key", "x.y"});
  EXPECT_EQ(w.text(),
            "# Grants of this vault.\n"
            "# Edited by skav.\n"
            "version = 1\n"
            "\n"
            "[vault]\n"
            "visibility = \"public\"\n"
            "\n"
            "[[grant]]\n"
            "id = \"g-1\"\n"
            "pages = [\"docs/**\", \"a \\\"b\\\"\"]\n"
            "revoked = false\n"
            "\n"
            "[[grant]]\n"
            "when = 2024-01-02\n"
            "\n"
            "[\"odd key\".\"x.y\"]\n");
  auto back = parse(w.text());
  ASSERT_TRUE(back) << back.error().display();
}

TEST(TomlWriter, DocumentsRoundTrip) {
  const char* texts[] = {
      "",
      "a = 1\nb = 'two'\n[t]\nx = 1.5\n",
      "[a.b.c]\nd = 1\n[a]\ne = 2\n",
      "k.l.m = true\nn = { o = [1, 2, { p = 'q' }], r = {} }\n",
      "[[products]]\nname = 'Hammer'\n[[products]]\n[[products]]\nname = 'Nail'\n[products.dim]\nw = 2\n"
      "[[products.parts]]\nx = 1\n",
      "\"\" = 1\n\"a b\" = 2\n'c.d' = { \"e f\" = 3 }\n",
      "s = \"\"\"multi\nline \\\"quoted\\\" \\u0007\"\"\"\nl = '''C:\\path'''\n",
      "d = [1979-05-27T07:32:00Z, 1979-05-27T00:32:00.5, 1979-05-27, 07:32:00]\n",
      "f = [inf, -inf, nan, 0.1, -0.0, 1e300, 5e-324]\ni = [-9223372036854775808, 0x7fffffffffffffff]\n",
      "empty = {}\nlist = []\n[section]\n[section.sub]\n",
      "a = [[1, 2], ['x'], [{ y = 1 }]]\n",
  };
  for (const char* text : texts) {
    auto first = parse(text);
    ASSERT_TRUE(first) << text << first.error().display();
    std::string written = to_text(first->table());
    auto second = parse(written);
    ASSERT_TRUE(second) << text << "\nwrote:\n" << written << second.error().display();
    // Content is compared, not text, because spelling such as 0x7fffffffffffffff need not survive.
    // The nan input also requires same_content to match nan with nan, which == would not.
    EXPECT_TRUE(same_content(first->root, second->root)) << text << "\nwrote:\n" << written;
    // Writing the reparsed document must give identical text, so output settles after one pass.
    EXPECT_EQ(to_text(second->table()), written) << text;
  }
}

TEST(TomlWriter, BuiltTablesKeepTheGivenOrder) {
  Table root(Origin::Root);
  // zeta goes in before alpha, so sorted output would fail.
  root.insert("zeta", Value("last letter"));
  root.insert("alpha", Value(1));
  Table theme;
  theme.insert("name", Value("x"));
  theme.insert("hooks", Value(Array({Value("b"), Value("a")})));
  root.insert("theme", Value(std::move(theme)));
  EXPECT_EQ(to_text(root), "zeta = \"last letter\"\nalpha = 1\n\n[theme]\nname = \"x\"\nhooks = [\"b\", \"a\"]\n");
}

}  // namespace
}  // namespace skav::toml
