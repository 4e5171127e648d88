// Inline marks of a live document: a second text log whose text is one
// SpanOp record per line. Marks and unmarks are appended as records, text
// edits as shifts, and the current spans are the replay of the lines in
// order. The spans are kept current as records are appended; a full replay
// happens only when the log comes from bytes or a merge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "crdt/oplog.hpp"

namespace skav::crdt {

// A mark's value: the first form that reads, in this order.
struct Scalar : std::variant<bool, std::string, std::int64_t, std::monostate> {
  using variant::variant;
  // A browser's mark value: anything that is no scalar becomes true.
  static Scalar from_json_value(const json::Value& v);
};
constexpr auto json_shape(json::Of<Scalar>) { return json::untagged<Scalar>("Scalar"); }

// How a span takes in text inserted at its edges.
enum class ExpandMark : std::uint8_t { Both = 0, None = 1 };
constexpr auto json_shape(json::Of<ExpandMark>) {
  return json::enumeration(json::named(ExpandMark::Both, "both"), json::named(ExpandMark::None, "none"));
}

struct MarkRecord {
  std::string name;
  Scalar value;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  ExpandMark expand = ExpandMark::Both;
  friend bool operator==(const MarkRecord&, const MarkRecord&) = default;
};
struct UnmarkRecord {
  std::string name;
  std::optional<Scalar> value;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  ExpandMark expand = ExpandMark::Both;
  friend bool operator==(const UnmarkRecord&, const UnmarkRecord&) = default;
};
struct ShiftRecord {
  std::uint64_t pos = 0;
  std::int64_t delta = 0;
  friend bool operator==(const ShiftRecord&, const ShiftRecord&) = default;
};
struct SpanOp : std::variant<MarkRecord, UnmarkRecord, ShiftRecord> {
  using variant::variant;
};
constexpr auto json_shape(json::Of<SpanOp>) {
  return json::tagged<SpanOp>(
      "SpanOp", "kind",
      json::alt<MarkRecord>("mark", json::field("name", &MarkRecord::name), json::field("value", &MarkRecord::value),
                            json::field("start", &MarkRecord::start).as<json::Usize>(),
                            json::field("end", &MarkRecord::end).as<json::Usize>(),
                            json::field("expand", &MarkRecord::expand)),
      json::alt<UnmarkRecord>(
          "unmark", json::field("name", &UnmarkRecord::name), json::field("value", &UnmarkRecord::value).omit_if_none(),
          json::field("start", &UnmarkRecord::start).as<json::Usize>(),
          json::field("end", &UnmarkRecord::end).as<json::Usize>(), json::field("expand", &UnmarkRecord::expand)),
      json::alt<ShiftRecord>("shift", json::field("pos", &ShiftRecord::pos).as<json::Usize>(),
                             json::field("delta", &ShiftRecord::delta)));
}

// The inline formats the Markdown side knows.
struct MarkKind {
  enum class Type : std::uint8_t { Bold, Italic, Code, Strikethrough, Wikilink, Link, Highlight, Comment };
  Type type = Type::Bold;
  std::string target;  // the wikilink's target or the link's url
  std::optional<std::string> alias;

  static MarkKind of(Type t) { return MarkKind{t, {}, {}}; }
  static MarkKind link(std::string url) { return MarkKind{Type::Link, std::move(url), {}}; }
  static MarkKind wikilink(std::string target, std::optional<std::string> alias = {}) {
    return MarkKind{Type::Wikilink, std::move(target), std::move(alias)};
  }

  std::string_view name() const;
  Scalar value() const;
  ExpandMark expand() const;
  int rank() const;  // nesting order of the delimiters, outermost first
  // The six names that need no value; "link" and "wikilink" give none.
  static std::optional<MarkKind> from_name(std::string_view name);
  static std::optional<MarkKind> from_name_value(std::string_view name, const Scalar& value);
  friend bool operator==(const MarkKind&, const MarkKind&) = default;
};

struct MarkSpan {
  std::string name;
  Scalar value;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const MarkSpan&, const MarkSpan&) = default;
};

// One line of the marks text, or the reason it does not read.
Result<SpanOp> read_span_op(std::string_view line);
// The line a record is written as, without its line feed.
Result<std::string> write_span_op(const SpanOp& op);

// Spans as the replay holds them: with their expand mode.
struct LiveSpan {
  std::string name;
  Scalar value;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  ExpandMark expand = ExpandMark::Both;
};
// Applies one record to the spans, as the replay does.
void apply_span_op(std::vector<LiveSpan>& spans, const SpanOp& op);
// The spans of a whole marks text; `holds_mark` tells whether a mark
// record is among its lines.
std::vector<LiveSpan> replay_marks(std::string_view text, bool* holds_mark = nullptr);

class MarksLog {
 public:
  explicit MarksLog(std::string agent = "skav");
  static Result<MarksLog> decode(std::string_view bytes, std::string agent = "skav");

  Status record(const SpanOp& op);
  Status mark(std::string name, Scalar value, std::uint64_t start, std::uint64_t end, ExpandMark expand);
  Status unmark(std::string name, std::uint64_t start, std::uint64_t end, ExpandMark expand);
  // Text edits reach the spans; they are logged once the log holds a mark,
  // so that a page nobody formats carries no shift lines.
  Status shift(std::uint64_t pos, std::int64_t delta);

  std::vector<MarkSpan> spans() const;
  bool empty() const { return spans_.empty(); }
  bool holds_mark() const { return holds_mark_; }
  // A fresh replay of the whole log (what `spans` must equal).
  std::vector<MarkSpan> replayed() const;

  std::string encode() const { return log_.encode(); }
  Status merge(const MarksLog& other);
  Status merge_bytes(std::string_view bytes);
  MarksLog clone_as(std::string agent) const;
  Version version() const { return log_.version(); }
  Result<MarksLog> at(const Version& v, std::string agent) const;
  const TextLog& log() const { return log_; }
  const std::string& agent_name() const { return agent_; }

 private:
  void replay();

  TextLog log_;
  std::string agent_;
  std::optional<std::uint16_t> agent_id_;
  std::vector<LiveSpan> spans_;
  bool holds_mark_ = false;
};

}  // namespace skav::crdt
