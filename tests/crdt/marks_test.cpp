// The marks log: how SpanOp lines read and write, and what the replay of a
// log makes of them.
#include "crdt/marks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace crdt = skav::crdt;
using crdt::ExpandMark;
using crdt::MarkSpan;
using crdt::Scalar;

namespace {

// Gives one record as the log stores it, without the newline that ends it there.
std::string line(const crdt::SpanOp& op) { return *crdt::write_span_op(op); }

// The range runs from s up to but not including e. Expanding on both sides is the default because
// most edge cases are about marks that grow.
crdt::SpanOp mark(std::string name, Scalar v, std::uint64_t s, std::uint64_t e, ExpandMark x = ExpandMark::Both) {
  return crdt::MarkRecord{std::move(name), std::move(v), s, e, x};
}
// Leaving the value out means the record cuts marks of that name whatever they hold; giving one
// limits the cut to equal values.
crdt::SpanOp unmark(std::string name, std::optional<Scalar> v, std::uint64_t s, std::uint64_t e) {
  return crdt::UnmarkRecord{std::move(name), std::move(v), s, e, ExpandMark::Both};
}
// A positive d stands for d characters inserted at pos, a negative one for that many deleted from
// pos on.
crdt::SpanOp shift(std::uint64_t pos, std::int64_t d) { return crdt::ShiftRecord{pos, d}; }

// Takes the records through their written lines instead of handing them over directly, so the
// tables below also depend on the writer and the reader agreeing. Only the name, value and range
// are kept for comparison.
std::vector<MarkSpan> replay(const std::vector<crdt::SpanOp>& ops) {
  std::string text;
  for (const auto& op : ops) text += line(op) + "\n";
  std::vector<MarkSpan> out;
  for (const auto& s : crdt::replay_marks(text)) out.push_back(MarkSpan{s.name, s.value, s.start, s.end});
  return out;
}

MarkSpan span(std::string name, Scalar v, std::uint64_t s, std::uint64_t e) {
  return MarkSpan{std::move(name), std::move(v), s, e};
}

}  // namespace

TEST(SpanOp, WritesCompactRecordsWithTheTagFirst) {
  EXPECT_EQ(line(mark("bold", true, 2, 5)),
            R"({"kind":"mark","name":"bold","value":true,"start":2,"end":5,"expand":"both"})");
  // An absent value is left out of the line altogether, not written as null, though the reader
  // takes null for an unmark to mean the same.
  EXPECT_EQ(line(crdt::UnmarkRecord{"code", std::nullopt, 0, 4, ExpandMark::None}),
            R"({"kind":"unmark","name":"code","start":0,"end":4,"expand":"none"})");
  EXPECT_EQ(line(shift(12, -3)), R"({"kind":"shift","pos":12,"delta":-3})");
  // A wikilink's target and shown text share one string, joined by a bar, since a record has room
  // for a single value.
  EXPECT_EQ(line(mark("wikilink", crdt::MarkKind::wikilink("Page", "shown").value(), 0, 5, ExpandMark::None)),
            R"({"kind":"mark","name":"wikilink","value":"Page|shown","start":0,"end":5,"expand":"none"})");
}

// A line may be an object with its keys in any order or an array with the fields in fixed order
// after the tag. An array that stops early does not read. Unknown keys are passed over, even when
// repeated, but a repeated known key such as "kind" or "pos" spoils the line.
TEST(SpanOp, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    std::optional<crdt::SpanOp> expect;  // none: the line does not read
  };
  // The largest value a Scalar integer can hold, 9223372036854775807. It must read exactly, while
  // the number one higher is refused rather than wrapped to a negative.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // Null means different things by kind: in an unmark it is no value, in a mark it is a value of
  // its own, and a mark with no value key at all does not read. Positions must be whole and not
  // negative, so both -1 and 1.0 fail, while a delta may be negative. The expand setting reads as
  // a string or as an object with exactly one key, holding null or an empty object.
  std::vector<Case> cases = {
      {R"({"kind":"unmark","name":"code","value":null,"start":0,"end":4,"expand":"none"})",
       crdt::UnmarkRecord{"code", std::nullopt, 0, 4, ExpandMark::None}},
      {R"({"start":0,"end":4,"name":"code","expand":"none","kind":"mark"})", std::nullopt},
      {R"({"start":0,"end":4,"name":"code","expand":"none","kind":"mark","value":null})",
       mark("code", Scalar{std::monostate{}}, 0, 4, ExpandMark::None)},
      {R"({"kind":"shift","pos":7,"delta":-3})", shift(7, -3)},
      {R"({"kind":"shift","pos":-1,"delta":3})", std::nullopt},
      {R"({"kind":"mark","name":"b","value":true,"start":0,"end":1,"expand":{"both":null}})", mark("b", true, 0, 1)},
      {R"({"kind":"mark","name":"b","value":true,"start":0,"end":1,"expand":{"both":{}}})", mark("b", true, 0, 1)},
      {R"({"kind":"mark","name":"b","value":true,"start":0,"end":1,"expand":{"both":null,"none":null}})", std::nullopt},
      {R"({"kind":"mark","name":"b","value":true,"start":0,"end":1,"expand":1})", std::nullopt},
      {R"({"kind":"mark","name":"b","value":1.5,"start":0,"end":1,"expand":"both"})", std::nullopt},
      {R"({"kind":"mark","name":"b","value":[1],"start":0,"end":1,"expand":"both"})", std::nullopt},
      {R"({"kind":"mark","name":"b","value":9223372036854775807,"start":0,"end":1,"expand":"both"})",
       mark("b", Scalar{big}, 0, 1)},
      {R"({"kind":"mark","name":"b","value":9223372036854775808,"start":0,"end":1,"expand":"both"})", std::nullopt},
      {R"(["shift",7,-3])", shift(7, -3)},
      {R"(["unmark","code"])", std::nullopt},
      {R"(["unmark","code",null,0,4,"none"])", crdt::UnmarkRecord{"code", std::nullopt, 0, 4, ExpandMark::None}},
      {R"(["mark","link","a",1,3,"none"])", mark("link", Scalar{std::string("a")}, 1, 3, ExpandMark::None)},
      {R"({"kind":"shift","pos":1,"delta":2,"extra":[1,{"x":null}]})", shift(1, 2)},
      {R"({"kind":"shift","kind":"shift","pos":1,"delta":2})", std::nullopt},
      {R"({"kind":"move","pos":1})", std::nullopt},
      {R"({"kind":"shift","pos":1.0,"delta":2})", std::nullopt},
      {R"({"kind":"shift","pos":1,"pos":2,"delta":2})", std::nullopt},
      {R"({"kind":"shift","pos":1,"delta":2,"x":1,"x":2})", shift(1, 2)},
      {R"({"kind":"mark","name":"\ud800","value":true,"start":0,"end":1,"expand":"both"})", std::nullopt},
      {R"("shift")", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = crdt::read_span_op(c.text);
    // Lines expected to fail are checked for the failure alone; the wording of the error is left
    // open here.
    if (!c.expect) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // The assertion must come first, because the next line looks inside the result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_TRUE(*got == *c.expect) << c.text;
    }
  }
}

// A stored wikilink is split at its first bar, so "a|b|c" has target "a" and shown text "b|c".
// "Page|" carries an empty shown text, while "Page" carries none.
TEST(MarkKind, NamesAndValues) {
  EXPECT_EQ(crdt::MarkKind::from_name_value("wikilink", Scalar{std::string("Page|shown")}),
            crdt::MarkKind::wikilink("Page", "shown"));
  EXPECT_EQ(crdt::MarkKind::from_name_value("wikilink", Scalar{std::string("Page|")}),
            crdt::MarkKind::wikilink("Page", ""));
  EXPECT_EQ(crdt::MarkKind::from_name_value("wikilink", Scalar{std::string("Page")}), crdt::MarkKind::wikilink("Page"));
  EXPECT_EQ(crdt::MarkKind::from_name_value("wikilink", Scalar{std::string("a|b|c")}),
            crdt::MarkKind::wikilink("a", "b|c"));
  // A link needs a string to point to, so neither a boolean value nor the bare name is enough to
  // make one. Names are also matched by case, which is why "Bold" is unknown.
  EXPECT_FALSE(crdt::MarkKind::from_name_value("link", Scalar{true}));
  EXPECT_FALSE(crdt::MarkKind::from_name("link"));
  EXPECT_FALSE(crdt::MarkKind::from_name("Bold"));
  // Bold needs no value, so an unexpected 3 is ignored instead of making the lookup fail.
  EXPECT_EQ(crdt::MarkKind::from_name_value("bold", Scalar{std::int64_t{3}}),
            crdt::MarkKind::of(crdt::MarkKind::Type::Bold));
  // Converting a JSON value is more lenient than reading a log line: 1.5 becomes true here,
  // whereas a mark record holding 1.5 does not read at all.
  skav::json::Value v(1.5);
  EXPECT_EQ(Scalar::from_json_value(v), Scalar{true});
  EXPECT_EQ(Scalar::from_json_value(skav::json::Value(nullptr)), Scalar{std::monostate{}});
  EXPECT_EQ(Scalar::from_json_value(skav::json::Value(std::uint64_t{7})), Scalar{std::int64_t{7}});
}

// The replay's edge cases, each as the records it reads and the spans left.
TEST(MarksReplay, EdgeTable) {
  const auto none = ExpandMark::None;
  const Scalar yes{true};
  struct Case {
    const char* what;
    std::vector<crdt::SpanOp> ops;
    // Order counts in the comparison. Spans stand in the order their marks were made, and the
    // pieces of a split span take the place of the original.
    std::vector<MarkSpan> spans;
  };
  // A deletion takes its range out of each span: deleting 3 characters at 0 turns 2 to 5 into 0 to
  // 2, and deleting 5 at 1 covers the span and removes it. An insert exactly at an edge depends on
  // the expand setting: 3 characters at 2 make 2 to 5 into 2 to 8 when both sides expand, but 5 to
  // 8 when none does. Bold spans may overlap each other, while a newer link drops the whole older
  // link it overlaps, including the part from 0 to 2 that it does not cover.
  std::vector<Case> cases = {
      {"empty and reversed marks are not applied", {mark("bold", yes, 3, 3), mark("bold", yes, 5, 2)}, {}},
      {"both: insert at start", {mark("bold", yes, 2, 5), shift(2, 3)}, {span("bold", yes, 2, 8)}},
      {"both: insert at end", {mark("bold", yes, 2, 5), shift(5, 3)}, {span("bold", yes, 2, 8)}},
      {"both: insert before", {mark("bold", yes, 2, 5), shift(1, 3)}, {span("bold", yes, 5, 8)}},
      {"none: insert at start", {mark("code", yes, 2, 5, none), shift(2, 3)}, {span("code", yes, 5, 8)}},
      {"none: insert at end", {mark("code", yes, 2, 5, none), shift(5, 3)}, {span("code", yes, 2, 5)}},
      {"insert after", {mark("bold", yes, 2, 5), shift(6, 3)}, {span("bold", yes, 2, 5)}},
      {"delete inside", {mark("bold", yes, 2, 5), shift(3, -1)}, {span("bold", yes, 2, 4)}},
      {"delete over", {mark("bold", yes, 2, 5), shift(1, -5)}, {}},
      {"delete the head", {mark("bold", yes, 2, 5), shift(0, -3)}, {span("bold", yes, 0, 2)}},
      {"delete before", {mark("bold", yes, 2, 5), shift(0, -2)}, {span("bold", yes, 0, 3)}},
      {"unmark inside splits in place",
       {mark("bold", yes, 2, 5), mark("italic", yes, 0, 1), unmark("bold", std::nullopt, 3, 4)},
       {span("bold", yes, 2, 3), span("bold", yes, 4, 5), span("italic", yes, 0, 1)}},
      {"unmark the tail", {mark("bold", yes, 2, 5), unmark("bold", std::nullopt, 4, 9)}, {span("bold", yes, 2, 4)}},
      {"unmark the head", {mark("bold", yes, 2, 5), unmark("bold", std::nullopt, 0, 3)}, {span("bold", yes, 3, 5)}},
      {"same kinds overlap",
       {mark("bold", yes, 0, 4), mark("bold", yes, 2, 6)},
       {span("bold", yes, 0, 4), span("bold", yes, 2, 6)}},
      {"a newer link replaces those it overlaps",
       {mark("link", Scalar{std::string("a")}, 0, 4, none), mark("link", Scalar{std::string("b")}, 2, 6, none)},
       {span("link", Scalar{std::string("b")}, 2, 6)}},
      {"an unmark with a value cuts only equal values",
       {mark("x", Scalar{std::int64_t{1}}, 0, 4), mark("x", yes, 0, 4), unmark("x", Scalar{std::string("x")}, 0, 4)},
       {span("x", Scalar{std::int64_t{1}}, 0, 4), span("x", yes, 0, 4)}},
      {"an unmark without a value cuts every span of its name",
       {mark("x", Scalar{std::int64_t{1}}, 0, 4), mark("x", yes, 0, 4), unmark("x", std::nullopt, 0, 4)},
       {}},
      {"unknown names are kept", {mark("underline", yes, 0, 2)}, {span("underline", yes, 0, 2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(replay(c.ops), c.spans) << c.what;
}

TEST(MarksReplay, SkipsLinesThatDoNotRead) {
  // Between two good marks stand a line that is not JSON, a blank line and a record with a
  // fractional value. Each is skipped on its own and must not stop the lines after it from being
  // read.
  std::string text = line(mark("bold", true, 0, 2)) + "\nnot json\n\n" +
                     R"({"kind":"mark","name":"bold","value":1.5,"start":0,"end":2,"expand":"both"})" + "\n" +
                     line(mark("italic", true, 1, 3)) + "\n";
  // Starts as false so that the last check proves the replay set it.
  bool holds = false;
  auto spans = crdt::replay_marks(text, &holds);
  // Ends the test on a wrong count, since the next lines index both spans.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "bold");
  EXPECT_EQ(spans[1].name, "italic");
  EXPECT_TRUE(holds);
}

TEST(MarksLog, ShiftsAreLoggedOnlyOnceAMarkIs) {
  crdt::MarksLog log;
  // With no mark to move, a shift succeeds without being written, so the log of a document without
  // marks stays empty.
  ASSERT_TRUE(log.shift(0, 5));
  EXPECT_TRUE(log.log().text().empty());
  ASSERT_TRUE(log.mark("bold", Scalar{true}, 1, 3, ExpandMark::Both));
  ASSERT_TRUE(log.shift(0, 2));
  EXPECT_EQ(log.log().text(), line(mark("bold", true, 1, 3)) + "\n" + line(shift(0, 2)) + "\n");
  // The first is the list kept up to date with each call, the second is worked out again from the
  // log's text. They must agree at any point.
  EXPECT_EQ(log.spans(), log.replayed());
  // The insert at 0 comes before the mark's start at 1, so the span moves by 2 and does not grow,
  // even though it expands on both sides.
  EXPECT_EQ(log.spans(), (std::vector<MarkSpan>{span("bold", Scalar{true}, 3, 5)}));
  // Neither an empty mark nor a reversed unmark changes the spans: both calls succeed and the one
  // span stays.
  ASSERT_TRUE(log.mark("bold", Scalar{true}, 4, 4, ExpandMark::Both));
  ASSERT_TRUE(log.unmark("bold", 7, 2, ExpandMark::Both));
  EXPECT_EQ(log.spans().size(), 1u);
}
