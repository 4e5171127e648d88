/*
 * Feeds small JSON documents to the reader as several record types and checks either that they
 * read or that they fail with an exact message, line and column. The table of cases drives one
 * parameterized test: a case carries a function pointer that has already fixed the type to read,
 * the test calls it on the document and compares the resulting error. The table only sees errors,
 * so a separate test checks the values that were read, including defaults, late tags and repeated
 * map keys. A last test reads from a value already in memory, where errors carry no position.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.hpp"
#include "json/models.hpp"
#include "support/case_name.hpp"

namespace json = skav::json;
using namespace models;

namespace {

// The error of reading `doc` as T, or an empty error on success.
template <class T>
json::Error read_error(std::string_view doc) {
  // The result converts to true on success, and only a failed one is asked for its error.
  // Collapsing both outcomes into a plain Error drops T from the signature, so readers for
  // different record types share one function pointer type.
  auto r = json::from_text<T>(doc);
  return r ? json::Error() : r.error();
}

// One row of the table: which reader to run, on what text, and the outcome expected. It holds no
// template parameter, so rows for Diagnostic, LeafType, Scalar and others fit in one parameter
// list.
struct RecordCase {
  // A row that should read passes only the type name, the reader and the document; the defaults
  // then leave the message empty and the position at 0, 0. A row that should fail has to give all
  // three, since the test compares line and column as well as the text.
  RecordCase(const char* t, json::Error (*r)(std::string_view), std::string d, std::string m = {}, std::size_t l = 0,
             std::size_t c = 0)
      : type(t), read(r), doc(std::move(d)), message(std::move(m)), line(l), column(c) {}
  const char* type;
  // Points at an instance of read_error, which is how the row remembers its type once it is
  // stored.
  json::Error (*read)(std::string_view);
  std::string doc;
  std::string message;  // empty: the read succeeds
  // Lines and columns count from 1, so the 0 left by a succeeding row is never a real position.
  // The column is that of the last character taken when the error arose: in `{"line":1x}` it is
  // 10, the `x`.
  std::size_t line;
  std::size_t column;
};

// Googletest finds this overload by argument-dependent lookup and prints it when a case fails;
// without it the parameter would appear as a dump of raw bytes. It must stay in the namespace of
// RecordCase to be found.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.type << ": " << c.doc; }

// Expands to the first two constructor arguments, so AS(Scalar) gives "Scalar",
// &read_error<Scalar>. The name and the reader therefore cannot disagree. A type whose name has a
// comma outside parentheses would be split into two macro arguments and needs an alias first.
#define AS(T) #T, &read_error < T>

class RecordReading : public ::testing::TestWithParam<RecordCase> {};

// Runs one row. The name shown for it comes from the lambda at the end of the table.
TEST_P(RecordReading, GivesTheExpectedOutcome) {
  const RecordCase& c = GetParam();
  json::Error e = c.read(c.doc);
  // An empty expected message marks a row that must read. The message is compared with "" rather
  // than testing a flag, so an unexpected failure shows its text, and display() is streamed for
  // the full error.
  if (c.message.empty()) {
    EXPECT_EQ(e.message(), "") << e.display();
    return;
  }
  // These are expectations rather than assertions, so a row with both a wrong message and a wrong
  // position reports them together.
  EXPECT_EQ(e.message(), c.message);
  EXPECT_EQ(e.line(), c.line);
  EXPECT_EQ(e.column(), c.column);
}

// The tail of the message for an unknown LeafType tag, joined to its start in the `heading` row.
// The names are compared literally and in order, so adding, renaming or reordering an alternative
// of LeafType means changing this text too.
const char* kAllLeafNames =
    "one of `Heading`, `Paragraph`, `CodeBlock`, `TvlBlock`, `List`, `BlockQuote`, `Table`, "
    "`Frontmatter`, `ThematicBreak`, `HtmlBlock`";

// The columns show when the reader notices an error. A plain record fails at once:
// `{"line":1,"line":2,"level":[}` stops at column 16, the end of the second key, and never reaches
// the broken bracket. A missing field is known only at the closing brace, so `{}` gives column 2.
// In a tagged record the tag may come last, so a bad field is reported at the end of the object:
// the 256 in `{"type":"Heading","level":256}` ends at column 29, yet the error stands at 30. A
// repeated tag is still reported at its key.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordReading,
    ::testing::Values(
        // Unknown keys are dropped whatever they hold; keys in any order.
        RecordCase{
            AS(Diagnostic),
            R"({"level": "Error", "message": "m", "file": "a.md", "line": 1, "column": 1, "extra": [1, {"x": 2}]})"},
        RecordCase{AS(Diagnostic), R"({"column":1,"line":1,"file":"f","message":"m","level":"Warning"})"},
        RecordCase{AS(Diagnostic), R"({"line":1,"line":2,"level":[})", "duplicate field `line`", 1, 16},
        RecordCase{AS(Diagnostic), R"({})", "missing field `level`", 1, 2},
        RecordCase{AS(Diagnostic), "{\"level\":\"Error\",\"message\":\"m\",\n\"line\":1}", "missing field `file`", 2,
                   9},
        RecordCase{AS(Diagnostic), R"({"Level":"Error","message":"m","file":"f","line":1,"column":1})",
                   "missing field `level`", 1, 62},
        RecordCase{AS(Diagnostic), R"(["Warning","m","a.md",1])",
                   "invalid length 4, expected struct Diagnostic with 5 elements", 1, 24},
        RecordCase{AS(Diagnostic), R"(["Warning","m","a.md",1,1])"},
        RecordCase{AS(Diagnostic), R"(["Warning","m","a.md",1,1,2])", "trailing characters", 1, 27},
        RecordCase{AS(Diagnostic), R"(["Warning","m","a.md",1,1,])", "trailing comma", 1, 27},
        RecordCase{AS(Diagnostic), R"("x")", "invalid type: string \"x\", expected struct Diagnostic", 1, 3},
        RecordCase{AS(Diagnostic), R"(null)", "invalid type: null, expected struct Diagnostic", 1, 4},
        // Enumerations.
        RecordCase{AS(Diagnostic), R"({"level":"Info"})", "unknown variant `Info`, expected `Error` or `Warning`", 1,
                   15},
        RecordCase{AS(Diagnostic), R"({"level":"warning"})", "unknown variant `warning`, expected `Error` or `Warning`",
                   1, 18},
        RecordCase{AS(Diagnostic), R"({"level":1})", "expected value", 1, 10},
        RecordCase{AS(Diagnostic), R"({"level":null})", "expected value", 1, 10},
        RecordCase{AS(Diagnostic), R"({"level":{"Warning":null},"message":"m","file":"f","line":1,"column":2})"},
        RecordCase{AS(Diagnostic), R"({"level":{"Warning":1}})", "invalid type: integer `1`, expected unit", 1, 21},
        RecordCase{AS(Diagnostic), R"({"level":{"Warning":{}}})", "invalid type: map, expected unit", 1, 20},
        RecordCase{AS(Diagnostic), R"({"level":{"Warning":null,"x":1}})", "expected value", 1, 24},
        RecordCase{AS(Diagnostic), R"({"level":{}})", "expected value", 1, 11},
        // Integer narrowing and value types.
        RecordCase{AS(Diagnostic), R"({"line":4294967296})", "invalid value: integer `4294967296`, expected u32", 1,
                   18},
        RecordCase{AS(Diagnostic), R"({"line":-1})", "invalid value: integer `-1`, expected u32", 1, 10},
        RecordCase{AS(Diagnostic), R"({"line":3.0})", "invalid type: floating point `3.0`, expected u32", 1, 11},
        RecordCase{AS(Diagnostic), R"({"line":1e20})", "invalid type: floating point `1e20`, expected u32", 1, 12},
        RecordCase{AS(Diagnostic), R"({"line":-0})", "invalid type: floating point `-0.0`, expected u32", 1, 10},
        RecordCase{AS(Diagnostic), R"({"line":18446744073709551616})",
                   "invalid type: floating point `1.8446744073709552e19`, expected u32", 1, 28},
        RecordCase{AS(Diagnostic), R"({"line":"x"})", "invalid type: string \"x\", expected u32", 1, 11},
        RecordCase{AS(Diagnostic), R"({"line":"a\"b\\c\nd"})", "invalid type: string \"a\\\"b\\\\c\\nd\", expected u32",
                   1, 20},
        RecordCase{AS(Diagnostic), R"({"line":[1]})", "invalid type: sequence, expected u32", 1, 8},
        RecordCase{AS(Diagnostic), R"({"line":{}})", "invalid type: map, expected u32", 1, 8},
        RecordCase{AS(Diagnostic), R"({"line":true})", "invalid type: boolean `true`, expected u32", 1, 12},
        RecordCase{AS(Diagnostic), R"({"message":null})", "invalid type: null, expected a string", 1, 15},
        RecordCase{AS(Diagnostic), R"({"message":5})", "invalid type: integer `5`, expected a string", 1, 12},
        RecordCase{AS(Diagnostic), R"({"file":5})", "invalid type: integer `5`, expected path string", 1, 9},
        RecordCase{AS(Diagnostic), R"({"line":1x})", "expected `,` or `}`", 1, 10},
        // Internally tagged records.
        RecordCase{AS(LeafType), R"({"type":"Paragraph"})"},
        RecordCase{AS(LeafType), R"({"x":1,"type":"Paragraph","y":[1,{"z":null}]})"},
        RecordCase{AS(LeafType), R"({"rows": 3, "type": "Table"})"},
        RecordCase{AS(LeafType), R"({"level":2,"type":"Heading"})"},
        RecordCase{AS(LeafType), R"({"type":"Heading"})", "missing field `level`", 1, 18},
        RecordCase{AS(LeafType), R"({"level":2})", "missing field `type`", 1, 11},
        RecordCase{AS(LeafType), R"({"type":"Heading","level":256})", "invalid value: integer `256`, expected u8", 1,
                   30},
        RecordCase{AS(LeafType), R"({"type":"Heading","level":2.0})", "invalid type: floating point `2.0`, expected u8",
                   1, 30},
        RecordCase{AS(LeafType), R"({"type":"Heading","level":[2]})", "invalid type: sequence, expected u8", 1, 30},
        RecordCase{AS(LeafType), R"({"type":"Heading","level":1,"level":2})", "duplicate field `level`", 1, 38},
        RecordCase{AS(LeafType), R"({"type":"Table","type":"Table"})", "duplicate field `type`", 1, 22},
        RecordCase{AS(LeafType), R"({"type":"heading"})",
                   std::string("unknown variant `heading`, expected ") + kAllLeafNames, 1, 17},
        RecordCase{AS(LeafType), R"({"type":1})", "invalid type: integer `1`, expected variant identifier", 1, 9},
        RecordCase{AS(LeafType), R"({"type":null})", "invalid type: null, expected variant identifier", 1, 12},
        RecordCase{AS(LeafType), R"("Paragraph")",
                   "invalid type: string \"Paragraph\", expected internally tagged enum LeafType", 1, 11},
        RecordCase{AS(LeafType), R"({"type":"Paragraph","x":[1,})", "expected value", 1, 28},
        RecordCase{AS(LeafType), R"(["Heading",3])"}, RecordCase{AS(LeafType), R"([])", "missing field `type`", 1, 2},
        RecordCase{AS(LeafType), R"(["Heading"])",
                   "invalid length 0, expected struct variant LeafType::Heading with 1 element", 1, 11},
        RecordCase{AS(LeafType), R"(["Heading",1,2])", "invalid length 2, expected 1 element in sequence", 1, 15},
        RecordCase{AS(LeafType), R"(["Paragraph",1])", "invalid length 1, expected 0 elements in sequence", 1, 15},
        RecordCase{AS(LeafType), R"({"type":"CodeBlock"})"},
        RecordCase{AS(LeafType), R"({"type":"CodeBlock","language":null})"},
        RecordCase{AS(MerkleLeaf), R"({"node_type":{"type":"Heading"},"start_line":1})", "missing field `level`", 1,
                   31},
        // Optional and defaulted fields.
        RecordCase{AS(WikiLink), R"({"target_page":"a","raw_target":"a","is_embed":false,"line":1,"column":2})"},
        RecordCase{
            AS(WikiLink),
            R"({"target_page":"a","raw_target":"a","heading":null,"block_ref":null,"alias":null,"is_embed":false,"line":1,"column":2})"},
        RecordCase{AS(WikiLink), R"(["a","a",null,null,null,false,1])",
                   "invalid length 7, expected struct WikiLink with 8 elements", 1, 32},
        RecordCase{AS(WikiLink), R"({"target_page":"a","raw_target":"a","heading":7})",
                   "invalid type: integer `7`, expected a string", 1, 47},
        RecordCase{AS(ParsedFile), R"({"path":"a.md","page_name":"a","links":[],"diagnostics":[],"mtime":1})"},
        RecordCase{AS(ParsedFile), R"(["a.md","a",[],[],1.5])"},
        RecordCase{AS(ParsedFile), R"(["a.md","a",[],[],1.5,[],null])"},
        RecordCase{AS(ParsedFile), R"(["a.md","a",[],[]])",
                   "invalid length 4, expected struct ParsedFile with 7 elements", 1, 18},
        RecordCase{AS(ParsedFile), R"(["a.md","a",[],[],1.5,[],null,1])", "trailing characters", 1, 31},
        RecordCase{AS(ParsedFile),
                   R"({"path":"a.md","page_name":"a","links":[],"diagnostics":[],"mtime":1,"merkle_leaves":null})",
                   "invalid type: null, expected a sequence", 1, 89},
        RecordCase{AS(ParsedFile), R"({"path":"a.md","page_name":"a","links":[],"diagnostics":[],"mtime":null})",
                   "invalid type: null, expected f64", 1, 71},
        RecordCase{AS(ParsedFile), R"({"path":"a.md","page_name":"a","links":[],"diagnostics":[],"mtime":"1"})",
                   "invalid type: string \"1\", expected f64", 1, 70},
        RecordCase{AS(Section), R"({"heading_line":1,"heading_text":"h","heading_level":2,"leaf_range":[2,5]})"},
        RecordCase{AS(Section), R"({"leaf_range":[4]})", "invalid length 1, expected a tuple of size 2", 1, 17},
        RecordCase{AS(Section), R"({"leaf_range":[1,2,3]})", "trailing characters", 1, 20},
        RecordCase{AS(Section), R"({"leaf_range":[-1,2]})", "invalid value: integer `-1`, expected usize", 1, 17},
        RecordCase{AS(Section), R"({"leaf_range":5})", "invalid type: integer `5`, expected a tuple of size 2", 1, 15},
        RecordCase{AS(Section), R"({"heading_level":300})", "invalid value: integer `300`, expected u8", 1, 20},
        // Maps.
        RecordCase{AS(CacheIndex), R"({"version":3,"files":{}})"},
        RecordCase{AS(CacheIndex), R"({"version":2,"files":null})", "invalid type: null, expected a map", 1, 25},
        RecordCase{AS(CacheIndex), R"({"files":{}})", "missing field `version`", 1, 12},
        // Untagged alternatives.
        RecordCase{AS(Scalar), "true"}, RecordCase{AS(Scalar), R"("s")"}, RecordCase{AS(Scalar), "-5"},
        RecordCase{AS(Scalar), "null"},
        RecordCase{AS(Scalar), "1.5", "data did not match any variant of untagged enum Scalar", 1, 3},
        RecordCase{AS(Scalar), "18446744073709551615", "data did not match any variant of untagged enum Scalar", 1, 20},
        RecordCase{AS(Scalar), "[1]", "data did not match any variant of untagged enum Scalar", 1, 3},
        RecordCase{AS(Scalar), "[1,", "EOF while parsing a value", 1, 3},
        // A tagged record inside another one's entries: errors stand at the
        // end of the outer object; tags may be variant positions there.
        RecordCase{AS(ClientMsg), R"({"type":"op","ops":[{"action":0,"pos":1,"del":0,"text":"x"}]})"},
        RecordCase{AS(ClientMsg), R"({"ops":[{"text":"x","del":0,"pos":1,"action":"splice"}],"type":"op"})"},
        RecordCase{AS(ClientMsg), R"({"type":"op","ops":[{"action":5}]})",
                   "invalid value: integer `5`, expected variant index 0 <= i < 3", 1, 34},
        RecordCase{AS(ClientMsg), R"({"type":"op","ops":[{"action":"Splice"}]})",
                   "unknown variant `Splice`, expected one of `splice`, `mark`, `unmark`", 1, 41},
        RecordCase{AS(ClientMsg), R"({"type":"op","ops":[{"action":"mark","start":0,"end":1,"name":"b","value":1.5}]})",
                   "data did not match any variant of untagged enum Scalar", 1, 80},
        RecordCase{AS(OpEntry), R"({"action":0,"pos":1,"del":0,"text":"x"})",
                   "invalid type: integer `0`, expected variant identifier", 1, 11},
        RecordCase{AS(ClientMsg), R"({"type":"presence","level":{"Warning":{}}})"},
        RecordCase{AS(ClientMsg), R"({"type":"presence","level":5})",
                   "invalid type: integer `5`, expected string or map", 1, 29},
        RecordCase{AS(ClientMsg), R"({"type":"presence","level":{}})",
                   "invalid value: map, expected map with a single key", 1, 30},
        RecordCase{AS(ClientMsg), R"({"type":"presence","level":{"Error":null,"Warning":null}})",
                   "invalid value: map, expected map with a single key", 1, 57},
        RecordCase{AS(ClientMsg), R"({"type":"presence","level":"Error","cursor":null})"},
        RecordCase{AS(ClientMsg), R"({"type":"probe_result","name":"n"})"},
        RecordCase{AS(ClientMsg), R"({"type":"probe_result"})", "missing field `name`", 1, 23},
        RecordCase{AS(ClientMsg), R"(["sync",1,2])", "invalid length 2, expected 1 element in sequence", 1, 12},
        // Records that refuse unknown keys.
        RecordCase{AS(Strict), R"({"a":1,"foo":2})", "unknown field `foo`, expected `a` or `b`", 1, 12},
        RecordCase{AS(Empty), R"({"foo":2})", "unknown field `foo`, there are no fields", 1, 6},
        RecordCase{AS(Empty), R"({})"}),
    [](const auto& info) {
      // Googletest requires the generated names to be unique within the suite, and a repeat stops
      // the run. Type, document and outcome all go in, because the same document can be tried as
      // more than one type, as `{}` is for Diagnostic and Empty.
      const RecordCase& c = info.param;
      return skav::testing::case_name({c.type, c.doc, c.message.empty() ? "reads" : "fails"});
    });

// The table would accept a read that succeeds with wrong contents, so this test looks at the
// values themselves. Each result is asserted before it is dereferenced, as a failed one holds no
// value.
TEST(Records, ReadValuesAreComplete) {
  // The array form has no keys, so elements are matched to fields by declaration order. The two
  // numbers differ here, 3 and 4, so that a swap of line and column would show.
  auto d = json::from_text<Diagnostic>(R"(["Warning","m","a.md",3,4])");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Diagnostic{DiagnosticLevel::Warning, "m", "a.md", 3, 4}));

  // The level comes before the tag that says what it belongs to, so it has to be kept until the
  // type is known and must not be lost on the way.
  auto heading = json::from_text<LeafType>(R"({"level":2,"type":"Heading"})");
  ASSERT_TRUE(heading);
  EXPECT_EQ(std::get<Heading>(*heading).level, 2);
  // In the array form of a tagged record the tag is the first element and the fields of that
  // alternative follow.
  auto code = json::from_text<LeafType>(R"(["CodeBlock","rust"])");
  ASSERT_TRUE(code);
  EXPECT_EQ(std::get<CodeBlock>(*code).language, "rust");

  // Five elements are enough for this seven-field record because the last two have defaults. The
  // integer 60 is accepted for the floating-point mtime, while the table shows that 1.5 is not
  // rounded for an integer field.
  auto pf = json::from_text<ParsedFile>(R"(["a.md","a",[],[],60])");
  ASSERT_TRUE(pf);
  EXPECT_EQ(pf->mtime, 60.0);
  // The omitted trailing fields end up as an empty list and an empty optional rather than as an
  // error.
  EXPECT_TRUE(pf->merkle_leaves.empty());
  EXPECT_FALSE(pf->file_merkle);

  // The key `a.md` occurs twice in the map. Unlike a repeated record field, which is an error, a
  // repeated map key is allowed and the later entry replaces the earlier one.
  auto idx = json::from_text<CacheIndex>(
      R"({"version":2,"files":{"b.md":["b.md","b",[],[],1],"a.md":["x","a",[],[],1],"a.md":["a.md","a",[],[],2]}})");
  ASSERT_TRUE(idx) << idx.error().display();
  // Three entries were written but two remain. The surviving `a.md` must have path "a.md" and
  // mtime 2; the first one had "x" and 1, so the checks below tell which was kept.
  ASSERT_EQ(idx->files.size(), 2u);
  EXPECT_EQ(idx->files.at("a.md").path, "a.md");
  EXPECT_EQ(idx->files.at("a.md").mtime, 2.0);

  // Inside a message's entries the action can be given by name or by position. The first operation
  // uses the name `mark`, the second uses 2, which counts from 0 and so selects the third
  // alternative, `unmark`.
  auto msg = json::from_text<ClientMsg>(
      R"({"type":"op","ops":[{"action":"mark","start":0,"end":1,"name":"b","value":-7},{"action":2,"start":1,"end":2,"name":"i"}]})");
  ASSERT_TRUE(msg) << msg.error().display();
  const auto& ops = std::get<OpMsg>(*msg).ops;
  ASSERT_EQ(ops.size(), 2u);
  // The untagged scalar picks its alternative from the JSON kind of the value; std::get throws if
  // -7 landed in anything but the signed integer.
  EXPECT_EQ(std::get<std::int64_t>(std::get<MarkOp>(ops[0]).value), -7);
  EXPECT_EQ(std::get<UnmarkOp>(ops[1]).name, "i");

  // The defaulted list is present this time and stands before the tag, so it too must survive
  // until the type is known.
  auto probe = json::from_text<ClientMsg>(R"({"stages":["a"],"type":"probe_result","name":"n"})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(std::get<ProbeResult>(*probe).stages, std::vector<std::string>{"a"});

  // A quoted number stays a string; it is not turned into an integer for an untagged type.
  auto scalar = json::from_text<Scalar>(R"("9")");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(std::get<std::string>(*scalar), "9");
}

// Reading in two steps, text to value and value to record, loses the source position. The
// displayed error is then the bare message, with no line and column after it.
TEST(Records, FromValueReadsWithoutPositions) {
  auto v = json::from_text<json::Value>(R"({"type":"Heading"})");
  ASSERT_TRUE(v);
  // The document is valid JSON, so the first step succeeds and the missing field is only found
  // here.
  auto leaf = json::from_value<LeafType>(*v);
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().display(), "missing field `level`");

  // Held in memory, a record's array form with surplus elements names the
  // length it took.
  auto arr = json::from_value<Diagnostic>(*json::from_text<json::Value>(R"(["Error","m","f",1,1,9])"));
  // The same six-element shape read straight from text fails with "trailing characters" instead,
  // as the table shows. Text is read left to right and stops at the surplus, while an array in
  // memory already knows its length.
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().display(), "invalid length 6, expected 5 elements in sequence");

  // A value keeps its object keys sorted rather than in source order, so this also shows that
  // fields are matched by name.
  auto ok = json::from_value<Diagnostic>(
      *json::from_text<json::Value>(R"({"level":"Error","message":"m","file":"f","line":1,"column":1})"));
  EXPECT_TRUE(ok);
}

}  // namespace
