/*
 * Checks the exact text the writer produces for numbers, strings, containers and records, in
 * compact and pretty layout. Most tests go through the one-call functions; a few drive a Writer
 * directly, opening and closing containers and naming each member before its value. The later
 * tests cover what must not alter the output: long strings, a buffer reused between writers, and
 * text handed on in pieces while writing. One test also holds the separately computed quoted size
 * to the length of the text really written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/quoted_size.hpp"
#include "base/json/writer.hpp"
#include "json/models.hpp"

namespace json = skav::json;
using namespace models;

namespace {

// Dereferences without a check, so it suits only values whose write is expected to succeed.
std::string compact(const json::Value& v) { return *json::to_compact(v); }

TEST(Writer, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{60, "60.0"},
                        Case{1.0, "1.0"},
                        Case{0.1, "0.1"},
                        Case{0.25, "0.25"},
                        Case{0.00001, "0.00001"},
                        Case{0.000001, "1e-6"},
                        Case{0.0000015, "1.5e-6"},
                        Case{1.5e-7, "1.5e-7"},
                        Case{1e15, "1000000000000000.0"},
                        Case{1e16, "1e16"},
                        Case{1.5e16, "1.5e16"},
                        Case{123.456, "123.456"},
                        Case{-2.5, "-2.5"},
                        Case{0.0, "0.0"},
                        Case{-0.0, "-0.0"},
                        Case{1700000000.1234567, "1700000000.1234567"},
                        Case{1.7976931348623157e308, "1.7976931348623157e308"},
                        Case{5e-324, "5e-324"},
                        Case{-1e-7, "-1e-7"},
                        Case{inf, "null"},
                        Case{-inf, "null"},
                        Case{std::numeric_limits<double>::quiet_NaN(), "null"}}) {
    EXPECT_EQ(compact(json::Value(c.value)), c.text) << c.value;
  }
}

// The shortest decimal text must still identify the same double. The literal 9007199254740993.0 is
// 2^53 + 1, which no double can hold, so the value tested is the neighbour it rounds to.
TEST(Writer, DoublesReadBackExactly) {
  for (double d : {0.1, 1.0 / 3, 1e-300, 2.2250738585072014e-308, 4.9406564584124654e-324, 9007199254740993.0, 1e16,
                   123456789012345680.0, -0.0}) {
    auto back = json::from_text<double>(compact(json::Value(d)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    // 0.0 == -0.0 is true, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(*back), std::signbit(d));
  }
}

// Covers both ends of the 64-bit range, beyond what a double could carry exactly. The 8-bit value
// must come out as a number, not as a character.
TEST(Writer, Integers) {
  EXPECT_EQ(compact(json::Value(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
  EXPECT_EQ(compact(json::Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(compact(json::Value(0)), "0");
  EXPECT_EQ(*json::to_compact(std::uint8_t{255}), "255");
  EXPECT_EQ(*json::to_compact(std::int32_t{-7}), "-7");
}

TEST(Writer, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only quotes, backslashes and control characters are escaped; the slash, 0x7F and multi-byte
  // characters pass unchanged. `E2 82` is the start of a valid sequence cut short and counts as
  // one error, while `ED A0 80` encodes a surrogate, which is invalid from its second byte, so its
  // three bytes are replaced one by one. Some literals are split because a following `b` would be
  // read as part of the hex escape.
  for (const Case& c : {
           Case{"a\nb\tc\x1b", R"("a\nb\tc\u001b")"},
           Case{"\"\\", R"("\"\\")"},
           Case{"\b\f\r", R"("\b\f\r")"},
           Case{std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
           Case{"\xc3\xa9/\x7f", "\"\xc3\xa9/\x7f\""},
           Case{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
           // Bytes that are not UTF-8 become U+FFFD, one per broken sequence.
           Case{"a\xff"
                "b",
                "\"a\xef\xbf\xbd"
                "b\""},
           Case{"\xe2\x82", "\"\xef\xbf\xbd\""},
           Case{"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
           Case{"long plain text without any escapes at all, longer than a word",
                "\"long plain text without any escapes at all, longer than a word\""},
       }) {
    EXPECT_EQ(compact(json::Value(c.in)), c.out);
  }
}

TEST(Writer, PrettyLayout) {
  json::Value line;
  // Indexing a default value by key turns it into an object; push_back likewise makes an array
  // further down.
  line["line"] = 1;
  EXPECT_EQ(*json::to_pretty(line), "{\n  \"line\": 1\n}");
  EXPECT_EQ(*json::to_pretty(json::Value(json::Value::Array{})), "[]");
  EXPECT_EQ(*json::to_pretty(json::Value(json::Value::Object{})), "{}");

  // Empty containers stay on one line even when nested, and filled ones indent by two spaces per
  // level.
  json::Value v;
  v["a"] = json::Value::Array{};
  v["b"] = json::Value::Object{};
  v["c"].push_back(1);
  v["c"].push_back(json::Value::Array{json::Value("x"), json::Value(nullptr)});
  v["d"]["e"] = true;
  EXPECT_EQ(*json::to_pretty(v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    [\n"
            "      \"x\",\n"
            "      null\n"
            "    ]\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(*json::to_compact(v), R"({"a":[],"b":{},"c":[1,["x",null]],"d":{"e":true}})");
}

// Writing a record directly keeps its declaration order. Going through a value sorts the members
// by key, so the two texts differ although the data is the same.
TEST(Writer, RecordsInDeclarationOrderValuesSorted) {
  Diagnostic d{DiagnosticLevel::Warning, "m", "a.md", 3, 4};
  EXPECT_EQ(*json::to_compact(d), R"({"level":"Warning","message":"m","file":"a.md","line":3,"column":4})");
  auto v = json::to_value(d);
  ASSERT_TRUE(v);
  EXPECT_EQ(compact(*v), R"({"column":4,"file":"a.md","level":"Warning","line":3,"message":"m"})");
}

// Two kinds of empty optional are told apart: tvl_hashes is written as null, while block_id is
// left out altogether and appears only once it is set.
TEST(Writer, TaggedOptionalAndOmittedFields) {
  MerkleLeaf leaf;
  leaf.node_type = Heading{2};
  leaf.start_line = 1;
  leaf.end_line = 1;
  leaf.hash = "h";
  EXPECT_EQ(*json::to_compact(leaf),
            R"({"node_type":{"type":"Heading","level":2},"start_line":1,"end_line":1,"hash":"h","tvl_hashes":null})");
  leaf.node_type = Paragraph{};
  leaf.block_id = "intro";
  EXPECT_EQ(
      *json::to_compact(leaf),
      R"({"node_type":{"type":"Paragraph"},"start_line":1,"end_line":1,"hash":"h","tvl_hashes":null,"block_id":"intro"})");
  leaf.node_type = CodeBlock{};
  EXPECT_EQ(*json::to_compact(leaf.node_type), R"({"type":"CodeBlock","language":null})");

  WikiLink link{"p", "p", std::nullopt, std::nullopt, std::nullopt, true, 1, 2};
  EXPECT_EQ(
      *json::to_compact(link),
      R"({"target_page":"p","raw_target":"p","heading":null,"block_ref":null,"alias":null,"is_embed":true,"line":1,"column":2})");

  EXPECT_EQ(*json::to_compact(ClientMsg{ProbeResult{"n", {"a"}}}),
            R"({"type":"probe_result","name":"n","stages":["a"]})");
  EXPECT_EQ(*json::to_compact(Scalar{std::monostate{}}), "null");
  EXPECT_EQ(*json::to_compact(Scalar{std::int64_t{-3}}), "-3");
  // The pair becomes a two-element array, matching the tuple form that the reader expects.
  Section s{1, "h", 2, {2, 5}};
  EXPECT_EQ(*json::to_compact(s), R"({"heading_line":1,"heading_text":"h","heading_level":2,"leaf_range":[2,5]})");
}

TEST(Writer, PrettyRecord) {
  ParsedFile pf;
  pf.path = "a.md";
  pf.page_name = "a";
  pf.mtime = 1700000000.5;
  pf.diagnostics.push_back({DiagnosticLevel::Error, "m", "a.md", 1, 2});
  EXPECT_EQ(*json::to_pretty(pf),
            "{\n"
            "  \"path\": \"a.md\",\n"
            "  \"page_name\": \"a\",\n"
            "  \"links\": [],\n"
            "  \"diagnostics\": [\n"
            "    {\n"
            "      \"level\": \"Error\",\n"
            "      \"message\": \"m\",\n"
            "      \"file\": \"a.md\",\n"
            "      \"line\": 1,\n"
            "      \"column\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"mtime\": 1700000000.5,\n"
            "  \"merkle_leaves\": [],\n"
            "  \"file_merkle\": null\n"
            "}");
}

// Ordinary strings have bad bytes replaced, but for a path that would name a different file, so
// the whole write fails instead.
TEST(Writer, PathThatIsNotUtf8FailsTheWrite) {
  Diagnostic d{DiagnosticLevel::Error, "m", "bad\xff.md", 1, 1};
  auto text = json::to_compact(d);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "path contains invalid UTF-8 characters");
  ParsedFile pf;
  pf.path = "\xc3";
  EXPECT_FALSE(json::to_pretty(pf));
}

// A member needs key() before its value, and each begin needs its matching end. A record written
// in the middle takes up the current indentation, as the expected text shows.
TEST(Writer, StreamingInterface) {
  json::Writer w(json::Layout::Pretty);
  w.begin_object();
  w.key("files");
  w.begin_array();
  json::write(w, Diagnostic{DiagnosticLevel::Error, "m", "f", 1, 1});
  w.end_array();
  w.key("count");
  w.unsigned_integer(1);
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n  \"files\": [\n    {\n      \"level\": \"Error\",\n      \"message\": \"m\",\n      \"file\": \"f\",\n"
            "      \"line\": 1,\n      \"column\": 1\n    }\n  ],\n  \"count\": 1\n}");
}

}  // namespace

namespace {

TEST(Writer, LongStringsAndKeptBuffers) {
  // Past the size where the writer measures a string before reserving room.
  std::string big;
  // Adds 6 bytes per round, so the string reaches 240,000 bytes before the bad one is added.
  // Quotes, control characters and a two-byte letter are spread throughout.
  for (int i = 0; i < 40000; ++i) big += "ab\"\x01\xc3\xa9";
  big += "\xff";
  std::string text = *json::to_compact(json::Value(big));
  auto back = json::from_text<std::string>(text);
  ASSERT_TRUE(back);
  // All but the last byte must come back unchanged. That last byte, 0xFF, returns as the three
  // bytes of U+FFFD, so the string read is two bytes longer.
  EXPECT_EQ(back->substr(0, big.size() - 1), big.substr(0, big.size() - 1));
  EXPECT_EQ(back->substr(big.size() - 1), "\xef\xbf\xbd");

  std::string buffer;
  for (int i = 0; i < 3; ++i) {
    // The writer takes over the string's storage and take() hands it back. The text of the
    // previous round must be gone, or the second result would begin with the first.
    json::Writer w(json::Layout::Compact, std::move(buffer));
    json::write(w, Diagnostic{DiagnosticLevel::Error, "m", "f", 1, static_cast<std::uint32_t>(i)});
    buffer = w.take();
    EXPECT_EQ(buffer,
              "{\"level\":\"Error\",\"message\":\"m\",\"file\":\"f\",\"line\":1,\"column\":" + std::to_string(i) + "}");
  }
}

}  // namespace

namespace {

// The size counted without writing is the length of the quoted text, for
// plain strings of every length, each byte that needs escaping at each
// place, and text that is not UTF-8.
TEST(Writer, QuotedSizeIsTheQuotedLength) {
  std::vector<std::string> texts = {"",
                                    "a",
                                    "attributes",
                                    "backlink_count",
                                    std::string(100, 'x'),
                                    "\xC3\xA9t\xC3\xA9",
                                    "\xE2\x82",
                                    "\xFF",
                                    std::string("nul\0in", 6),
                                    "\x7F"};
  // Seven bytes at 17 places each, with the space as one that needs no escape and 0x80 as a lone
  // continuation byte. Seventeen characters span two 8-byte words and one byte more.
  for (const char special : {'"', '\\', '\n', '\x01', '\x1F', ' ', '\x80'})
    for (std::size_t at = 0; at < 17; ++at) {
      std::string t(17, 'k');
      t[at] = special;
      texts.push_back(t);
    }
  for (const std::string& t : texts) {
    std::string quoted;
    json::append_quoted(quoted, t);
    EXPECT_EQ(json::quoted_size(t), quoted.size()) << t;
  }
}

// A writer that hands its text on in pieces makes the same text, whatever
// the piece size, and holds no more than a piece and what follows it.
TEST(Writer, SpilledPiecesMakeTheSameText) {
  // Shared by all the writers below, so any difference in the text comes from the spilling alone.
  auto write = [](json::Writer& w) {
    w.begin_object();
    w.key("items");
    w.begin_array();
    for (int i = 0; i < 500; ++i) {
      w.begin_object();
      w.key("name");
      w.string("item " + std::to_string(i) + " \"quoted\" \u00e9");
      w.key("n");
      w.integer(i);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  };
  json::Writer whole(json::Layout::Pretty);
  write(whole);
  for (std::size_t piece : {std::size_t{1}, std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20}) {
    json::Writer w(json::Layout::Pretty);
    std::string out;
    std::size_t pieces = 0;
    // The sink must be set before writing starts. It appends at once because the piece is only a
    // view into the writer's text.
    w.spill_over(piece, [&](std::string_view p) {
      out += p;
      ++pieces;
    });
    write(w);
    // Limits what stays buffered: with a piece of 64 that is 384 bytes, far less than the whole
    // text of roughly 34,000.
    EXPECT_LE(w.text().size(), std::min(whole.text().size(), 2 * piece + 256)) << piece;
    // The remainder never reaches the sink by itself, so it has to be taken and added last.
    out += w.take();
    EXPECT_EQ(out, whole.text()) << piece;
    // With 1 << 20 the whole text fits below the limit and nothing is handed on; the three smaller
    // sizes must spill at least once.
    EXPECT_EQ(pieces > 0, piece < whole.text().size() / 2) << piece;
  }
}

}  // namespace
