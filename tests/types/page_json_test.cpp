/*
 * Pins down the JSON text that page records are written as, and the values or displayed errors
 * that reading text gives back. Text goes out through compact and comes back through
 * json::from_text, with record equality deciding whether anything was lost; refused input goes
 * through read_error, which turns the outcome into a string to compare. Most comparisons are on
 * exact text, so a change in key order, number form, error wording or column fails here. The last
 * test covers file times on their own, because mtime is stored as a floating point number of
 * seconds and can lose precision. The tests share only constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.hpp"
#include "fixtures.hpp"
#include "types/page.hpp"

namespace skav::types {
namespace {

using testing::hash_of;
using testing::sample_page;

// Writes a value in compact form. A failed write is recorded with EXPECT, since ASSERT cannot be
// used in a function that returns a value; the caller then gets an empty string and carries on.
template <class T>
std::string compact(const T& v) {
  auto t = json::to_compact(v);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().display());
  return t ? *t : std::string();
}

// Reads text as T and returns the displayed error, position included. Text that is wrongly
// accepted gives "no error", so the mismatch shows up in the caller's comparison. Each instance
// has the same signature whatever T is, which lets ReadErrors keep them in one table as function
// pointers.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (r) return "no error";
  return r.error().display();
}

// 64 hex digits, the full length of a 32-byte hash; ReadErrors cuts or alters this one to make bad
// hashes.
const std::string kHashA(64, 'a');
const std::string kZeros(64, '0');

TEST(PageJson, WikiLinkWritesNullsForAbsentPartsAndReadsBack) {
  WikiLink l{"Goals", "Goals", std::nullopt, std::nullopt, std::nullopt, false, 3, 5};
  std::string text = compact(l);
  // Absent optional parts are written as null, not skipped, and the keys keep this order.
  EXPECT_EQ(text, R"({"target_page":"Goals","raw_target":"Goals","heading":null,"block_ref":null,"alias":null,)"
                  R"("is_embed":false,"line":3,"column":5})");
  EXPECT_EQ(json::from_text<WikiLink>(text).value(), l);
  // Left out entirely reads the same.
  EXPECT_EQ(json::from_text<WikiLink>(R"({"target_page":"Goals","raw_target":"Goals","is_embed":false,)"
                                      R"("line":3,"column":5})")
                .value(),
            l);
}

TEST(PageJson, LeafTypeForms) {
  EXPECT_EQ(compact(LeafType(leaf::Heading{2})), R"({"type":"Heading","level":2})");
  EXPECT_EQ(compact(LeafType(leaf::Paragraph{})), R"({"type":"Paragraph"})");
  EXPECT_EQ(compact(LeafType(leaf::CodeBlock{})), R"({"type":"CodeBlock","language":null})");
  EXPECT_EQ(compact(LeafType(leaf::CodeBlock{"rust"})), R"({"type":"CodeBlock","language":"rust"})");
  EXPECT_EQ(compact(LeafType(leaf::List{true})), R"({"type":"List","ordered":true})");
  EXPECT_EQ(compact(LeafType(leaf::HtmlBlock{})), R"({"type":"HtmlBlock"})");

  // Accepted spellings of a leaf type. The tag may come after other keys, unknown keys are skipped
  // even when nested, a missing language reads as absent, and an array works with the tag first,
  // so ["Heading", 3] is a level 3 heading.
  struct Case {
    const char* text;
    LeafType want;
  } reads[] = {
      {R"({"type": "Paragraph"})", leaf::Paragraph{}},
      {R"({"rows": 3, "type": "Table"})", leaf::Table{}},
      {R"({"level": 2, "type": "Heading"})", leaf::Heading{2}},
      {R"({"type": "CodeBlock"})", leaf::CodeBlock{}},
      {R"(["Heading", 3])", leaf::Heading{3}},
      {R"({"x":1,"type":"ThematicBreak","y":[1,{"z":null}]})", leaf::ThematicBreak{}},
  };
  for (const auto& c : reads) {
    auto r = json::from_text<LeafType>(c.text);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // These match the places of the two names in the list of ten that the unknown variant error
  // prints: HtmlBlock is tenth, Heading first.
  EXPECT_EQ(LeafType(leaf::HtmlBlock{}).kind_byte(), 10);
  EXPECT_EQ(LeafType(leaf::Heading{1}).kind_byte(), 1);
}

TEST(PageJson, MerkleLeafBlockIdIsLeftOutWhenAbsent) {
  MerkleLeaf m{leaf::Paragraph{}, 1, 2, hash_of(0), std::nullopt, std::nullopt};
  std::string text = compact(m);
  // The two optional parts differ: tvl_hashes is written as null when absent, while block_id has
  // no key at all.
  EXPECT_EQ(text, R"({"node_type":{"type":"Paragraph"},"start_line":1,"end_line":2,"hash":")" + hash_of(0).to_hex() +
                      R"(","tvl_hashes":null})");
  m.block_id = "intro";
  // The closing brace in the searched text also checks that block_id is the last key.
  EXPECT_NE(compact(m).find(R"(,"block_id":"intro"})"), std::string::npos);
  EXPECT_EQ(json::from_text<MerkleLeaf>(compact(m)).value(), m);
}

TEST(PageJson, ParsedFileWritesEveryKeyInOrder) {
  ParsedFile f;
  f.path = "a.md";
  f.page_name = "a";
  // Even a page with nothing in it writes empty arrays and a null file_merkle. The default time
  // comes out as 0.0, keeping its fraction so that it stays a floating point number.
  EXPECT_EQ(compact(f), R"({"path":"a.md","page_name":"a","links":[],"tvl_blocks":[],"diagnostics":[],)"
                        R"("mtime":0.0,"merkle_leaves":[],"file_merkle":null})");
}

TEST(PageJson, ParsedFilePrettyForm) {
  ParsedFile f;
  f.path = "a.md";
  f.page_name = "a";
  f.mtime = file_time_from_unix(60, 0);
  f.diagnostics.push_back({DiagnosticLevel::Error, "m", "a.md", 1, 2});
  auto text = json::to_pretty(f);
  ASSERT_TRUE(text);
  // Two spaces per level, empty arrays kept on one line, and no newline after the last brace.
  EXPECT_EQ(*text,
            "{\n"
            "  \"path\": \"a.md\",\n"
            "  \"page_name\": \"a\",\n"
            "  \"links\": [],\n"
            "  \"tvl_blocks\": [],\n"
            "  \"diagnostics\": [\n"
            "    {\n"
            "      \"level\": \"Error\",\n"
            "      \"message\": \"m\",\n"
            "      \"file\": \"a.md\",\n"
            "      \"line\": 1,\n"
            "      \"column\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"mtime\": 60.0,\n"
            "  \"merkle_leaves\": [],\n"
            "  \"file_merkle\": null\n"
            "}");
}

// Equality covers mtime too, so the fixture's time has to survive the trip through a double. Its
// 123456700 ns does; a fixture time with other digits may read back rounded and fail here without
// any fault in the JSON code.
TEST(PageJson, FullPageRoundTrips) {
  ParsedFile f = sample_page();
  for (bool pretty : {false, true}) {
    auto text = json::to_text(f, pretty ? json::Layout::Pretty : json::Layout::Compact);
    ASSERT_TRUE(text);
    auto back = json::from_text<ParsedFile>(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, f);
  }
}

TEST(PageJson, OldEntriesWithoutMerkleReadAsEmpty) {
  // Both Merkle keys are missing, and mtime is the integer 60, which is accepted where a floating
  // point number is expected.
  auto r = json::from_text<ParsedFile>(
      R"({"path":"a.md","page_name":"a","links":[],"tvl_blocks":[],"diagnostics":[],"mtime":60})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->merkle_leaves.empty());
  EXPECT_FALSE(r->file_merkle);
  EXPECT_EQ(r->mtime, file_time_from_unix(60, 0));
  // The array form may stop after mtime too.
  auto a = json::from_text<ParsedFile>(R"(["a.md","a",[],[],[],1.5])");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->mtime, file_time_from_unix(1, 500000000));
}

TEST(PageJson, HashTextForm) {
  // The bytes run f0 to ff and then wrap round to 00 to 0f, so the text holds the letters a to f
  // and upper case really changes it.
  Hash32 h = hash_of(0xf0);
  std::string upper = h.to_hex();
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = json::from_text<Hash32>("\"" + upper + "\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, h);
  // Either case is read, but the hash is written in the lower case of to_hex.
  EXPECT_EQ(compact(*r), "\"" + h.to_hex() + "\"");
  EXPECT_TRUE(json::from_text<Hash32>("\"" + kZeros + "\"").value().is_zero());
}

// Each case: the record read, the text, and the displayed error.
TEST(PageJson, ReadErrors) {
  // The five diagnostic keys without braces, so a case can add a second "line" after them. That
  // repeat holds -1, yet the error is the duplicate key at column 71: the key is refused before
  // its value is looked at.
  const std::string diag_ok = R"("level":"Error","message":"m","file":"a.md","line":1,"column":1)";
  struct Case {
    std::string (*read)(std::string_view);
    std::string text;
    // Columns count from 1 and show how far the reader had got. In {"type": "paragraph"} the bad
    // name spans columns 10 to 20 and the error says 20. A hash is checked once its string has
    // ended, so the stray g in the tenth digit is reported at column 82, the closing quote.
    std::string error;
  } cases[] = {
      {read_error<LeafType>, R"({"type": "paragraph"})",
       "unknown variant `paragraph`, expected one of `Heading`, `Paragraph`, `CodeBlock`, `TvlBlock`, `List`, "
       "`BlockQuote`, `Table`, `Frontmatter`, `ThematicBreak`, `HtmlBlock` at line 1 column 20"},
      {read_error<LeafType>, R"({"level": 2})", "missing field `type` at line 1 column 12"},
      {read_error<LeafType>, R"({"type": "Heading"})", "missing field `level` at line 1 column 19"},
      {read_error<LeafType>, R"({"type": "Heading", "level": 300})",
       "invalid value: integer `300`, expected u8 at line 1 column 33"},
      {read_error<LeafType>, R"("Paragraph")",
       "invalid type: string \"Paragraph\", expected internally tagged enum LeafType at line 1 column 11"},
      {read_error<LeafType>, R"({"type":"Table","type":"Table"})", "duplicate field `type` at line 1 column 22"},
      {read_error<LeafType>, "[]", "missing field `type` at line 1 column 2"},
      {read_error<Diagnostic>, R"({"level":"warning","message":"m"})",
       "unknown variant `warning`, expected `Error` or `Warning` at line 1 column 18"},
      {read_error<Diagnostic>, R"({"level":1})", "expected value at line 1 column 10"},
      {read_error<Diagnostic>, R"(["Warning", "m", "a.md", 1])",
       "invalid length 4, expected struct Diagnostic with 5 elements at line 1 column 27"},
      {read_error<Diagnostic>, R"(["Warning", "m", "a.md", 1, 1, 1])", "trailing characters at line 1 column 32"},
      {read_error<Diagnostic>, R"({"line":1,"line":2})", "duplicate field `line` at line 1 column 16"},
      {read_error<Diagnostic>, "{" + diag_ok + R"(,"line":-1})", "duplicate field `line` at line 1 column 71"},
      {read_error<Diagnostic>, R"({"level":"Error","message":"m","file":"a.md","line":-1,"column":1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 54"},
      {read_error<Diagnostic>, R"({"level":"Error","message":"m","file":"a.md","line":1.5,"column":1})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 55"},
      {read_error<Diagnostic>, R"({"level":"Error","message":"m","file":7,"line":1,"column":1})",
       "invalid type: integer `7`, expected path string at line 1 column 39"},
      {read_error<Diagnostic>, "{}", "missing field `level` at line 1 column 2"},
      {read_error<WikiLink>, "{}", "missing field `target_page` at line 1 column 2"},
      {read_error<WikiLink>, R"(["a","a",null,null,null,false,1])",
       "invalid length 7, expected struct WikiLink with 8 elements at line 1 column 32"},
      {read_error<Section>, "{}", "missing field `heading_line` at line 1 column 2"},
      {read_error<Section>, R"({"heading_line":1,"heading_text":"h","heading_level":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 56"},
      {read_error<Section>, R"({"leaf_range":[4]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 17"},
      {read_error<Section>, R"({"leaf_range":[1,2,3]})", "trailing characters at line 1 column 20"},
      {read_error<TvlLeafCached>, "{}", "missing field `start_line` at line 1 column 2"},
      {read_error<TvlLeafHash>, "{}", "missing field `content_hash` at line 1 column 2"},
      {read_error<TvlLeafHash>, "[\"" + kHashA + "\"]",
       "invalid length 1, expected struct TvlLeafHash with 2 elements at line 1 column 68"},
      {read_error<TvlLeafHash>, R"({"content_hash":")" + kHashA.substr(1) + R"("})",
       "expected 64 hex chars, got 63 at line 1 column 81"},
      {read_error<TvlLeafHash>, R"({"content_hash":")" + kHashA.substr(0, 9) + "g" + kHashA.substr(10) + R"("})",
       "invalid hex character at line 1 column 82"},
      {read_error<TvlLeafHash>, R"({"content_hash":""})", "expected 64 hex chars, got 0 at line 1 column 18"},
      {read_error<TvlLeafHash>, R"({"content_hash":null})",
       "invalid type: null, expected a string at line 1 column 20"},
      {read_error<ParsedFile>, "{}", "missing field `path` at line 1 column 2"},
      {read_error<ParsedFile>, R"({"Path":"a.md"})", "missing field `path` at line 1 column 15"},
      {read_error<ParsedFile>,
       R"({"path":"a.md","page_name":"a","links":[],"tvl_blocks":[],"diagnostics":[],"mtime":1,"merkle_leaves":null})",
       "invalid type: null, expected a sequence at line 1 column 105"},
      {read_error<ParsedFile>,
       R"({"path":"a.md","page_name":"a","links":[],"tvl_blocks":[],"diagnostics":[],"mtime":null})",
       "invalid type: null, expected f64 at line 1 column 87"},
      {read_error<ParsedFile>,
       R"({"path":"a.md","page_name":"a","links":[],"tvl_blocks":[],"diagnostics":[],"mtime":"60"})",
       "invalid type: string \"60\", expected f64 at line 1 column 87"},
      {read_error<ParsedFile>, R"(["a.md","a",[],[],[]])",
       "invalid length 5, expected struct ParsedFile with 8 elements at line 1 column 21"},
      {read_error<ParsedFile>, R"(["a.md","a",[],[],[],1,[],null,1])", "trailing characters at line 1 column 32"},
      {read_error<ParsedFile>, "42", "invalid type: integer `42`, expected struct ParsedFile at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(PageJson, UnknownKeysAreDroppedWhateverTheyHold) {
  // The unknown key appears twice without an error, unlike a known key such as "line", whose
  // repeat is refused.
  auto r = json::from_text<Diagnostic>(
      R"({"level": "Error", "message": "m", "file": "a.md", "line": 1, "column": 1, "extra": [1, {"x": 2}], "extra": 3})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->message, "m");
  // A plain enum value may also be written as an object with the variant as key and null as value.
  EXPECT_EQ(json::from_text<DiagnosticLevel>(R"({"Error": null})").value(), DiagnosticLevel::Error);
}

TEST(PageJson, StoredPathsMustBeRelativeWithoutParentSteps) {
  // An absolute path, a leading parent step, one in the middle and an empty path are all refused
  // for a target file.
  for (const char* path : {"/etc/passwd", "../outside.md", "notes/../../x.md", ""}) {
    std::string text =
        std::string(R"({"source_ref":"r","target_file":")") + path + R"(","target_leaf_hash":")" + kZeros + R"("})";
    auto r = json::from_text<ResolvedTarget>(text);
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().message().find("expected a relative path without `..`"), std::string::npos)
        << r.error().display();
  }
  // An empty file stands for "no file" in a diagnostic.
  EXPECT_TRUE(json::from_text<Diagnostic>(R"({"level":"Error","message":"m","file":"","line":1,"column":1})"));
}

TEST(PageJson, InvalidUtf8PathFailsTheWrite) {
  ParsedFile f;
  // The byte ff cannot occur in UTF-8. The write must return an error here rather than put altered
  // text in the cache.
  f.path = "bad\xff.md";
  auto r = json::to_compact(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
}

TEST(PageJson, FileTimes) {
  EXPECT_EQ(file_time_to_seconds(FileTime{}), 0.0);
  // Times before 1970 are written as 0.0, so a negative number never comes from this conversion;
  // reading one is refused below.
  EXPECT_EQ(file_time_to_seconds(file_time_from_unix(-5, 0)), 0.0);
  EXPECT_EQ(file_time_to_seconds(file_time_from_unix(60, 0)), 60.0);
  EXPECT_EQ(file_time_from_seconds(1.5), file_time_from_unix(1, 500000000));
  // Times are kept in steps of 100 ns, and the last two digits, 89, are dropped.
  EXPECT_EQ(file_time_from_unix(1, 123456789), file_time_from_unix(1, 123456700));
  // Negative, too large for the time type, and infinite: each must be refused before it is
  // converted to a tick count.
  for (double bad : {-1.0, 1e300, std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(file_time_from_seconds(bad)) << bad;
  }
  // The type is acceptable, since integers are read as seconds, so the error is about the value
  // and still quotes it as the integer -1.
  auto r = json::from_text<ParsedFile>(
      R"({"path":"a.md","page_name":"a","links":[],"tvl_blocks":[],"diagnostics":[],"mtime":-1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid value: integer `-1`, expected seconds since 1970 within the supported time range at line 1 "
            "column 85");
  // A present-day time may not survive the double exactly, but it always
  // matches its own cached form.
  for (std::int64_t ns = 0; ns < 1'000'000'000; ns += 7'777'700) {
    // The step of 7,777,700 ns is a multiple of 100, so t itself loses nothing, and the loop
    // samples 129 different fractions of a second.
    FileTime t = file_time_from_unix(1'750'000'000, ns);
    FileTime cached = file_time_round_trip(t);
    EXPECT_TRUE(file_time_matches_cached(t, cached));
    // Near 1.75 billion seconds neighbouring doubles are about 238 ns apart, so rounding moves a
    // time by up to about 119 ns, and going back to 100 ns steps can add a little more. A bound of
    // 100 ns would be too tight.
    EXPECT_LE(std::chrono::abs(cached - t), std::chrono::nanoseconds(200));
    // A second trip changes nothing, so saving a loaded record again does not make its time drift.
    EXPECT_EQ(file_time_round_trip(cached), cached);
  }
  // The match allows for rounding only; a whole second of difference still counts as a changed
  // file.
  EXPECT_FALSE(file_time_matches_cached(file_time_from_unix(100, 0), file_time_from_unix(101, 0)));
}

}  // namespace
}  // namespace skav::types
