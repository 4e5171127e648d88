/*
 * Pins down what the JSON reader accepts, which value it makes and how it reports a failure. Most
 * tests send a text through `json::from_text<json::Value>` and look at the value or at the error's
 * message, line and column. Two tests also drive `json::Reader` directly, where calls return false
 * on failure and the reader keeps the error. The last one checks how an error's position becomes
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.hpp"
#include "support/case_name.hpp"
#include "support/json_member.hpp"

namespace json = skav::json;

namespace {

struct ErrorCase {
  std::string doc;
  std::string message;
  std::size_t line;
  // Counts bytes, not characters, and is 0 when nothing on the line has been read yet.
  std::size_t column;
};

// GoogleTest finds this by argument-dependent lookup and shows the document for a failed case, in
// place of a dump of the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << "doc: " << c.doc; }

class SyntaxErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SyntaxErrors, GiveMessageAndPosition) {
  const ErrorCase& c = GetParam();
  auto v = json::from_text<json::Value>(c.doc);
  // Stops here on success, since the checks below need an error to look at.
  ASSERT_FALSE(v) << "read succeeded";
  EXPECT_EQ(v.error().message(), c.message);
  EXPECT_EQ(v.error().line(), c.line);
  EXPECT_EQ(v.error().column(), c.column);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyntaxErrors,
    ::testing::Values(
        ErrorCase{"", "EOF while parsing a value", 1, 0}, ErrorCase{"   ", "EOF while parsing a value", 1, 3},
        ErrorCase{"\n\n", "EOF while parsing a value", 3, 0}, ErrorCase{"[1,2", "EOF while parsing a list", 1, 4},
        ErrorCase{"[1,", "EOF while parsing a value", 1, 3}, ErrorCase{"{\"a\":1", "EOF while parsing an object", 1, 6},
        ErrorCase{"{\"a\"", "EOF while parsing an object", 1, 4},
        ErrorCase{"\"abc", "EOF while parsing a string", 1, 4}, ErrorCase{"{\"a\" 1}", "expected `:`", 1, 6},
        ErrorCase{"[1 2]", "expected `,` or `]`", 1, 4}, ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        ErrorCase{"tru", "EOF while parsing a value", 1, 3}, ErrorCase{"trux", "expected ident", 1, 4},
        ErrorCase{"nul1", "expected ident", 1, 4}, ErrorCase{"@", "expected value", 1, 1},
        ErrorCase{"[1,]", "trailing comma", 1, 4}, ErrorCase{"{\"a\":1,}", "trailing comma", 1, 8},
        ErrorCase{"{1:2}", "key must be a string", 1, 2}, ErrorCase{"{,}", "key must be a string", 1, 2},
        ErrorCase{"1 2", "trailing characters", 1, 3}, ErrorCase{"{} x", "trailing characters", 1, 4},
        ErrorCase{"\"\\x\"", "invalid escape", 1, 3}, ErrorCase{"\"\\u12G4\"", "invalid escape", 1, 7},
        ErrorCase{"\"\\u12", "EOF while parsing a string", 1, 5},
        ErrorCase{"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
        ErrorCase{"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
        ErrorCase{"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        ErrorCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        ErrorCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        ErrorCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        ErrorCase{"\"\xff\"", "invalid unicode code point", 1, 3},
        ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5}, ErrorCase{"01", "invalid number", 1, 2},
        ErrorCase{"-", "EOF while parsing a value", 1, 1}, ErrorCase{"-a", "invalid number", 1, 2},
        ErrorCase{"+1", "expected value", 1, 1}, ErrorCase{"1.", "EOF while parsing a value", 1, 2},
        ErrorCase{"1.x", "invalid number", 1, 3}, ErrorCase{"1e", "EOF while parsing a value", 1, 2},
        ErrorCase{"1e+x", "invalid number", 1, 4}, ErrorCase{".5", "expected value", 1, 1},
        ErrorCase{"1e400", "number out of range", 1, 5}, ErrorCase{"-1e400", "number out of range", 1, 6},
        ErrorCase{"[\n  1,\n  @]", "expected value", 3, 3}, ErrorCase{"\xef\xbb\xbf{}", "expected value", 1, 1}),
    [](const auto& info) {
      const ErrorCase& c = info.param;
      // GoogleTest refuses repeated names within a suite, so a new row must differ from the others
      // in document, line or column.
      return skav::testing::case_name({c.doc, "at", std::to_string(c.line), std::to_string(c.column)});
    });
;

TEST(Reader, AcceptsWhitespaceAndAllValueKinds) {
  // All four JSON whitespace bytes come before the object. The two integers are the largest
  // unsigned and the smallest signed 64-bit values, the outermost ones that still stay integers.
  auto v = json::from_text<json::Value>(
      " \t\r\n{\"n\":null,\"t\":true,\"f\":false,\"u\":18446744073709551615,\"i\":-9223372036854775808,"
      "\"d\":1.5e3,\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\",\"a\":[],\"o\":{}} \n");
  ASSERT_TRUE(v) << v.error().display();
  const json::Value& o = *v;
  EXPECT_TRUE(skav::testing::member(o, "n").is_null());
  EXPECT_TRUE(skav::testing::member(o, "t").as_bool());
  EXPECT_FALSE(skav::testing::member(o, "f").as_bool());
  EXPECT_EQ(skav::testing::member(o, "u").as_u64(), 18446744073709551615ull);
  EXPECT_EQ(skav::testing::member(o, "i").as_i64(), INT64_MIN);
  EXPECT_EQ(skav::testing::member(o, "d").as_f64(), 1500.0);
  EXPECT_EQ(skav::testing::member(o, "s").as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(skav::testing::member(o, "a").as_array().empty());
  EXPECT_TRUE(skav::testing::member(o, "o").as_object().empty());
}

// The spelling picks the kind before the value does: `1e2` is a whole number but has an exponent,
// so it is a double. Integers become doubles just outside the 64-bit ranges, and `-0` does because
// an integer would lose its sign.
TEST(Reader, NumberKinds) {
  struct Case {
    const char* text;
    json::Value::Kind kind;
  };
  for (const Case& c :
       {Case{"0", json::Value::Kind::U64}, Case{"-1", json::Value::Kind::I64}, Case{"-0", json::Value::Kind::F64},
        Case{"1.0", json::Value::Kind::F64}, Case{"1e2", json::Value::Kind::F64},
        Case{"18446744073709551616", json::Value::Kind::F64}, Case{"-9223372036854775809", json::Value::Kind::F64}}) {
    auto v = json::from_text<json::Value>(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_TRUE(std::signbit(json::from_text<json::Value>("-0")->as_f64()));
  // Too small for a double, this rounds to zero without an error, whereas `1e400` in the table is
  // out of range.
  EXPECT_EQ(json::from_text<json::Value>("1e-400")->as_f64(), 0.0);
  // 2 to the power 64 has an exact double, so plain equality holds.
  EXPECT_EQ(json::from_text<json::Value>("18446744073709551616")->as_f64(), 18446744073709551616.0);
}

TEST(Reader, ObjectKeysAreByteOrderedAndLastRepeatWins) {
  auto v = json::from_text<json::Value>("{\"b\":1,\"\xc3\xa9\":2,\"B\":3,\"b\":4}");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->as_object()) keys.push_back(k);
  // The bytes run 0x42, 0x62, 0xc3, so the accented key comes last only if bytes compare as
  // unsigned. The repeated `b` leaves one entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "b", "\xc3\xa9"}));
  EXPECT_EQ(skav::testing::member(*v, "b").as_u64(), 4u);
}

// All openings come first: depth 2 with brackets gives `[[]]`.
std::string nested(int depth, const char* open, const char* close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Reader, NestingLimitIs127) {
  EXPECT_TRUE(json::from_text<json::Value>(nested(127, "[", "]")));
  auto deep = json::from_text<json::Value>(nested(128, "[", "]"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  // The error falls on the 128th opening bracket itself, before any closing one is read.
  EXPECT_EQ(deep.error().column(), 128u);
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  // These objects are never closed, so the limit has to be reported before the end of the input
  // is.
  EXPECT_EQ(json::from_text<json::Value>(objects).error().message(), "recursion limit exceeded");
  // The limit holds inside skipped values too, and never overflows the stack.
  std::string deep_text = "{\"x\":" + std::string(1000000, '[');
  json::Reader r(deep_text);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(Reader, PullInterface) {
  json::Reader r("[{\"k\": 1}, {\"k\": 2}]");
  std::vector<std::uint32_t> seen;
  // The outer callback runs for each element and the inner one for each key; both must consume
  // their value and return true to go on.
  bool ok = r.read_array("a sequence", [&](json::Reader& rr) {
    return rr.read_object("a map", [&](std::string_view key) {
      std::uint32_t v = 0;
      // The reader still stands before the value of an unwanted key, which must be skipped before
      // the next key can be read.
      if (key != "k") return rr.skip_value();
      if (!rr.read_integer(v, "u32")) return false;
      seen.push_back(v);
      return true;
    });
  });
  // `finish()` runs only if the array was read in full.
  EXPECT_TRUE(ok && r.finish());
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2}));
}

TEST(Reader, ErrorDisplay) {
  EXPECT_EQ(json::Error("m", 2, 7).display(), "m at line 2 column 7");
  EXPECT_EQ(json::Error("m").display(), "m");
  // Column 0 is a real position and is still printed; only an error made without a position leaves
  // it out.
  EXPECT_EQ(json::Error("m", 1, 0).to_error().message(), "m at line 1 column 0");
}

}  // namespace
