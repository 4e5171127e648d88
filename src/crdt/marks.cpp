/*
 * Keeps formatting marks as a log of JSON lines and works out from it which spans are live.
 * Marking, unmarking and text shifts each become a record, and one function applies a record to
 * the span list, both when it is first written and when the log is replayed. Decoding and merging
 * replace the log's contents and then replay it, because the spans depend on the order of the
 * records. Ranges are half-open: the end position is not covered.
 */
#include "crdt/marks.hpp"

#include <algorithm>
#include <limits>

namespace skav::crdt {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stops at the largest value instead of wrapping; kMax - b cannot overflow, so the test itself is
// sound for any pair.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

Scalar Scalar::from_json_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return Scalar{std::monostate{}};
    case json::Value::Kind::Bool: return Scalar{v.as_bool()};
    case json::Value::Kind::I64: return Scalar{v.as_i64()};
    case json::Value::Kind::U64:
      // Unsigned numbers that fit are stored as signed, so 5 compares equal whichever way the JSON
      // reader typed it. Larger ones become true, as do the kinds not listed here.
      if (v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Scalar{static_cast<std::int64_t>(v.as_u64())};
      return Scalar{true};
    case json::Value::Kind::String: return Scalar{v.as_string()};
    default: return Scalar{true};
  }
}

// ---- kinds ----

std::string_view MarkKind::name() const {
  switch (type) {
    case Type::Bold: return "bold";
    case Type::Italic: return "italic";
    case Type::Code: return "code";
    case Type::Strikethrough: return "strikethrough";
    case Type::Wikilink: return "wikilink";
    case Type::Link: return "link";
    case Type::Highlight: return "highlight";
    case Type::Comment: return "comment";
  }
  return "";
}

Scalar MarkKind::value() const {
  if (type == Type::Link) return Scalar{target};
  // Target and alias share one string, "Page|shown", which from_name_value splits again.
  if (type == Type::Wikilink) return Scalar{alias ? target + "|" + *alias : target};
  return Scalar{true};
}

// Decides whether text typed at the edge of a span joins it. Bold grows with such text, while a
// link or a code span keeps its extent.
ExpandMark MarkKind::expand() const {
  switch (type) {
    case Type::Code:
    case Type::Wikilink:
    case Type::Link:
    case Type::Comment: return ExpandMark::None;
    default: return ExpandMark::Both;
  }
}

// The nesting order for rendering: a lower rank is the outer delimiter. Bold is 1 and link is 6,
// so bold goes around a link that covers the same text.
int MarkKind::rank() const {
  switch (type) {
    case Type::Strikethrough: return 0;
    case Type::Bold: return 1;
    case Type::Italic: return 2;
    case Type::Code: return 3;
    case Type::Highlight: return 4;
    case Type::Comment: return 5;
    case Type::Link: return 6;
    case Type::Wikilink: return 7;
  }
  return 0;
}

// Covers only the kinds that need no value; link and wikilink give none here because their target
// is in the value.
std::optional<MarkKind> MarkKind::from_name(std::string_view name) {
  if (name == "bold") return of(Type::Bold);
  if (name == "italic") return of(Type::Italic);
  if (name == "code") return of(Type::Code);
  if (name == "strikethrough") return of(Type::Strikethrough);
  if (name == "highlight") return of(Type::Highlight);
  if (name == "comment") return of(Type::Comment);
  return std::nullopt;
}

std::optional<MarkKind> MarkKind::from_name_value(std::string_view name, const Scalar& value) {
  if (auto k = from_name(name)) return k;
  const auto* s = std::get_if<std::string>(&value);
  if (!s) return std::nullopt;
  if (name == "link") return link(*s);
  if (name == "wikilink") {
    // Only the first bar separates: "Page|a|b" gives the target "Page" and the alias "a|b".
    auto bar = s->find('|');
    if (bar == std::string::npos) return wikilink(*s);
    return wikilink(s->substr(0, bar), s->substr(bar + 1));
  }
  return std::nullopt;
}

// ---- records ----

Result<SpanOp> read_span_op(std::string_view line) {
  auto op = json::from_text<SpanOp>(line);
  if (!op) return fail(op.error().to_error());
  return std::move(*op);
}

Result<std::string> write_span_op(const SpanOp& op) {
  auto text = json::to_compact(op);
  if (!text) return fail(text.error().to_error().context("serialize SpanOp"));
  return std::move(*text);
}

// Brings the live spans up to date with one record. Writing and replaying both go through here, so
// a change to these rules also changes how existing logs are read.
void apply_span_op(std::vector<LiveSpan>& spans, const SpanOp& op) {
  if (const auto* m = std::get_if<MarkRecord>(&op)) {
    if (m->start >= m->end) return;
    auto kind = MarkKind::from_name_value(m->name, m->value);
    // Only spans of the same name are replaced, so a link leaves wikilinks alone. Touching is not
    // overlapping: links at 0..3 and 3..5 both stay. Other kinds may overlap themselves and are
    // simply added.
    if (kind && (kind->type == MarkKind::Type::Link || kind->type == MarkKind::Type::Wikilink)) {
      // A newer link replaces the links it overlaps.
      std::erase_if(spans,
                    [&](const LiveSpan& s) { return s.name == m->name && s.start < m->end && m->start < s.end; });
    }
    spans.push_back(LiveSpan{m->name, m->value, m->start, m->end, m->expand});
    return;
  }
  if (const auto* u = std::get_if<UnmarkRecord>(&op)) {
    if (u->start >= u->end) return;
    std::vector<LiveSpan> out;
    out.reserve(spans.size() + 1);
    for (auto& s : spans) {
      // An unmark without a value matches every span of that name; with one, the values must be
      // equal too.
      bool hit = s.name == u->name && (!u->value || *u->value == s.value);
      if (!hit || u->end <= s.start || u->start >= s.end) {
        out.push_back(std::move(s));
      } else if (u->start <= s.start && u->end >= s.end) {
        // covered: gone
      } else if (s.start < u->start && u->end < s.end) {
        // The cut lies inside the span, so two pieces remain: 0..10 without 3..5 gives 0..3 and
        // 5..10. The copy is taken before s is shortened.
        LiveSpan right = s;
        right.start = u->end;
        s.end = u->start;
        out.push_back(std::move(s));
        out.push_back(std::move(right));
      } else if (s.start < u->start) {
        // The cut takes the tail: 2..6 without 4..9 leaves 2..4.
        s.end = u->start;
        out.push_back(std::move(s));
      } else {
        // The cut takes the front: 2..6 without 0..4 leaves 4..6.
        s.start = u->end;
        out.push_back(std::move(s));
      }
    }
    spans = std::move(out);
    return;
  }
  const auto& sh = std::get<ShiftRecord>(op);
  if (sh.delta == 0) return;
  const std::uint64_t pos = sh.pos;
  if (sh.delta > 0) {
    const auto d = static_cast<std::uint64_t>(sh.delta);
    for (auto& s : spans) {
      if (s.end < pos) continue;
      if (pos < s.start) {
        s.start = add_sat(s.start, d);
        s.end = add_sat(s.end, d);
      } else if (pos == s.start) {
        // Insertion exactly at the start: a span that does not expand moves as a whole, while
        // others keep their start and take in the new text. Three characters at 2 turn 2..5 into
        // 5..8 or 2..8.
        if (s.expand == ExpandMark::None) s.start = add_sat(s.start, d);
        s.end = add_sat(s.end, d);
      } else if (pos < s.end) {
        s.end = add_sat(s.end, d);
      } else if (s.expand == ExpandMark::Both) {  // pos == s.end
        s.end = add_sat(s.end, d);
      }
    }
    return;
  }
  // Gets the size of the deletion in unsigned arithmetic, so even the lowest signed value can be
  // negated: -3 gives 3.
  const std::uint64_t k = 0 - static_cast<std::uint64_t>(sh.delta);
  const std::uint64_t cut_end = add_sat(pos, k);
  std::erase_if(spans, [&](LiveSpan& s) {
    // The span lies wholly after the deleted range, so start is at least k and neither subtraction
    // can wrap.
    if (s.start >= cut_end) {
      s.start -= k;
      s.end -= k;
      return false;
    }
    if (pos >= s.end) return false;
    // The deletion overlaps the span, and what survives closes up. Deleting 4..6 turns 2..8 into
    // 2..6, 2..5 into 2..4 and 5..9 into 4..7.
    std::uint64_t ns = std::min(s.start, pos);
    std::uint64_t hi = std::max(s.end, cut_end);
    std::uint64_t ne = hi >= k ? hi - k : 0;
    // Nothing of the span is left: deleting 4..6 from a span at 4..6 gives 4..4, which is dropped.
    if (ne <= ns) return true;
    s.start = ns;
    s.end = ne;
    return false;
  });
}

// Rebuilds the spans from nothing by applying the lines in order. holds_mark tells whether a mark
// record was read at all, even if its span has since been removed.
std::vector<LiveSpan> replay_marks(std::string_view text, bool* holds_mark) {
  std::vector<LiveSpan> spans;
  bool any = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    // A last line without a line feed is still read.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    auto op = read_span_op(line);
    if (!op) continue;  // a line that does not read is skipped
    if (std::holds_alternative<MarkRecord>(*op)) any = true;
    apply_span_op(spans, *op);
  }
  if (holds_mark) *holds_mark = any;
  return spans;
}

namespace {

// Leaves out the edge behaviour, which matters only while shifts are applied.
std::vector<MarkSpan> public_spans(const std::vector<LiveSpan>& spans) {
  std::vector<MarkSpan> out;
  out.reserve(spans.size());
  for (const auto& s : spans) out.push_back(MarkSpan{s.name, s.value, s.start, s.end});
  return out;
}

}  // namespace

// ---- the log ----

MarksLog::MarksLog(std::string agent) : agent_(std::move(agent)) {}

Result<MarksLog> MarksLog::decode(std::string_view bytes, std::string agent) {
  auto log = TextLog::decode(bytes);
  if (!log) return fail(log.error());
  MarksLog m(std::move(agent));
  m.log_ = std::move(*log);
  m.replay();
  return m;
}

// Sets the spans and holds_mark_ together; it must follow each replacement or merge of the log, or
// both would describe the old text.
void MarksLog::replay() { spans_ = replay_marks(log_.text(), &holds_mark_); }

Status MarksLog::record(const SpanOp& op) {
  auto line = write_span_op(op);
  if (!line) return fail(line.error());
  // JSON escapes line feeds inside strings, so this one ends the record and replay can split on
  // it.
  line->push_back('\n');
  if (!agent_id_) {
    auto id = log_.agent(agent_);
    if (!id) return fail(id.error());
    agent_id_ = *id;
  }
  // The log is written first: if the append fails, the live spans do not show an operation that
  // the log lacks.
  if (auto st = log_.append(*agent_id_, *line); !st) return st;
  if (std::holds_alternative<MarkRecord>(op)) holds_mark_ = true;
  apply_span_op(spans_, op);
  return {};
}

Status MarksLog::mark(std::string name, Scalar value, std::uint64_t start, std::uint64_t end, ExpandMark expand) {
  if (start >= end) return {};
  return record(MarkRecord{std::move(name), std::move(value), start, end, expand});
}

Status MarksLog::unmark(std::string name, std::uint64_t start, std::uint64_t end, ExpandMark expand) {
  if (start >= end) return {};
  // No value is recorded, so spans of this name lose the range whatever their value.
  return record(UnmarkRecord{std::move(name), std::nullopt, start, end, expand});
}

Status MarksLog::shift(std::uint64_t pos, std::int64_t delta) {
  if (delta == 0) return {};
  // Before the first mark record there is no span to move, so the shift is not logged and editing
  // an unmarked page does not grow the marks log.
  if (!holds_mark_) {
    apply_span_op(spans_, ShiftRecord{pos, delta});
    return {};
  }
  return record(ShiftRecord{pos, delta});
}

std::vector<MarkSpan> MarksLog::spans() const { return public_spans(spans_); }

// Recomputes the spans from the log text, where spans() returns the list kept up to date record by
// record.
std::vector<MarkSpan> MarksLog::replayed() const { return public_spans(replay_marks(log_.text())); }

Status MarksLog::merge(const MarksLog& other) {
  if (auto st = log_.merge(other.log_); !st) return st;
  replay();
  return {};
}

Status MarksLog::merge_bytes(std::string_view bytes) {
  if (auto st = log_.merge_bytes(bytes); !st) return fail(st.error().message());
  replay();
  return {};
}

MarksLog MarksLog::clone_as(std::string agent) const {
  MarksLog m = *this;
  m.agent_ = std::move(agent);
  // The number was given to the old agent name; clearing it makes the next record look up the new
  // one.
  m.agent_id_.reset();
  return m;
}

// The spans are replayed from the earlier log, since the current list includes later operations.
Result<MarksLog> MarksLog::at(const Version& v, std::string agent) const {
  auto log = log_.at(v);
  if (!log) return fail(log.error());
  MarksLog m(std::move(agent));
  m.log_ = std::move(*log);
  m.replay();
  return m;
}

}  // namespace skav::crdt
