/*
 * Keeps a page's text and its formatting marks in two separate logs and joins them again when
 * Markdown is wanted. An edit changes the text log first and then shifts the marks by the same
 * number of characters, which keeps the spans over the characters they covered. Encoding, merging
 * and forking treat the two logs as a pair. Positions are counted in characters throughout, and
 * rendering walks characters and bytes side by side.
 */
#include "crdt/document.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "leaf/utf8.hpp"

namespace skav::crdt {

namespace {

// Counts the bytes that start a character: "é" is two bytes, the second a continuation byte, so it
// counts as 1. Mark positions use this unit, not bytes.
std::uint64_t char_count(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) n += !leaf::utf8::is_continuation(c);
  return n;
}

// The static local is initialised on the first call only, so later calls in the process return the
// same eight hex digits.
const std::string& process_tag() {
  static const std::string tag = [] {
    std::random_device rd;
    return fmt::format("{:08x}", rd());
  }();
  return tag;
}

std::atomic<std::uint64_t> fork_counter{0};

}  // namespace

std::string process_agent(std::string_view base) { return fmt::format("{}.{}", base, process_tag()); }

std::string next_fork_agent() {
  // fetch_add returns the value before the increment, so concurrent forks get different numbers.
  std::uint64_t n = fork_counter.fetch_add(1, std::memory_order_seq_cst);
  return process_agent(fmt::format("{}-fork-{}", TextCrdtBackend::kAgent, n));
}

std::string lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // The line feed of a CRLF pair is skipped because the CR has already produced one:
      // "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// marks_ is declared before agent_ and so is initialised first; it copies the name before agent_
// moves it away.
TextCrdtBackend::TextCrdtBackend(std::string agent) : marks_(agent), agent_(std::move(agent)) {}

Result<std::unique_ptr<TextCrdtBackend>> TextCrdtBackend::from_framed(std::string_view blob) {
  // Without four bytes there is no length to read, and the size minus 4 below would wrap around.
  if (blob.size() < 4) return fail(fmt::format("framed blob too short ({} bytes)", blob.size()));
  std::uint32_t text_len = 0;
  // Going from the last byte to the first reads the length as little-endian: 05 01 00 00 gives
  // 261.
  for (int i = 3; i >= 0; --i)
    text_len = (text_len << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(i)]);
  if (text_len > blob.size() - 4)
    return fail(fmt::format("framed blob text_len {} exceeds payload {}", text_len, blob.size() - 4));
  // Both parts are checked before either is built, so that a bad blob
  // costs little memory.
  if (auto st = TextLog::check(blob.substr(4, text_len)); !st)
    return fail(fmt::format("load text oplog: {}", st.error().message()));
  // The marks log has no length of its own; it is whatever follows the text log.
  if (auto st = TextLog::check(blob.substr(4 + text_len)); !st)
    return fail(fmt::format("load marks oplog: {}", st.error().message()));
  auto text = TextLog::decode(blob.substr(4, text_len));
  if (!text) return fail(fmt::format("load text oplog: {}", text.error().message()));
  auto marks = MarksLog::decode(blob.substr(4 + text_len), std::string(kAgent));
  if (!marks) return fail(fmt::format("load marks oplog: {}", marks.error().message()));
  // The new document has no cached agent number, so the first splice looks one up in the decoded
  // text log.
  auto doc = std::make_unique<TextCrdtBackend>();
  doc->text_ = std::move(*text);
  doc->marks_ = std::move(*marks);
  return doc;
}

// The whole page goes in as one insertion at 0, so text that is not UTF-8 is refused by
// splice_text.
Result<std::unique_ptr<TextCrdtBackend>> TextCrdtBackend::from_markdown(std::string_view markdown) {
  auto doc = std::make_unique<TextCrdtBackend>();
  std::string text = lf_line_ends(markdown);
  if (auto st = doc->splice_text(0, 0, text); !st) return fail(st.error());
  return doc;
}

// Replaces del characters at pos with text, as a deletion followed by an insertion at the same
// place. Replacing characters 1 to 3 of "abcd" when bold covers just those two drops the bold,
// because the deletion leaves its span empty before the new text arrives.
Status TextCrdtBackend::splice_text(std::uint64_t pos, std::int64_t del, std::string_view text) {
  if (del < 0) return fail(fmt::format("splice_text: del must be non-negative (got {})", del));
  if (del == 0 && text.empty()) return {};
  const std::uint64_t len = text_.length();
  const auto d = static_cast<std::uint64_t>(del);
  // Comparing with len - pos avoids a sum that could overflow, and testing pos first keeps that
  // subtraction from wrapping. With 5 characters and pos 3, a del of 2 passes and 3 fails.
  if (pos > len || d > len - pos)
    return fail(fmt::format("splice_text: range {}+{} outside text of {} characters", pos, del, len));
  // Tested before either log is touched, so refused text does not leave a deletion behind.
  if (!leaf::utf8::is_valid(text)) return fail("splice_text: text is not valid UTF-8");
  // The agent is looked up in the text log at the first real edit and its number kept for later
  // ones.
  if (!text_agent_) {
    auto id = text_.agent(agent_);
    if (!id) return fail(id.error().context("splice_text"));
    text_agent_ = *id;
  }
  if (d > 0) {
    if (auto st = text_.remove(*text_agent_, pos, d); !st) return st;
    if (auto st = marks_.shift(pos, -del); !st) return st;
    if (text.empty()) return {};
  }
  if (auto st = text_.insert(*text_agent_, pos, text); !st) return st;
  // The shift is the number of characters inserted, not bytes: "é" moves later marks by 1.
  return marks_.shift(pos, static_cast<std::int64_t>(char_count(text)));
}

// The kind is broken down into name, value and edge behaviour, which is the form a mark record
// stores.
Status TextCrdtBackend::add_mark(const MarkKind& kind, std::uint64_t start, std::uint64_t end) {
  return marks_.mark(std::string(kind.name()), kind.value(), start, end, kind.expand());
}

// The kind's value is not passed on, so removing a link mark clears links to any target in the
// range.
Status TextCrdtBackend::remove_mark(const MarkKind& kind, std::uint64_t start, std::uint64_t end) {
  return marks_.unmark(std::string(kind.name()), start, end, kind.expand());
}

std::string TextCrdtBackend::to_markdown() const {
  const std::string& t = text_.text();
  if (t.empty()) return {};
  if (marks_.empty()) return t;
  return render_markdown(t, marks_.spans());
}

Result<std::string> TextCrdtBackend::encode() const {
  std::string text = text_.encode();
  // The frame stores this length in 32 bits, so 4294967295 bytes is the largest text log that
  // fits.
  if (text.size() >= (std::uint64_t{1} << 32))
    return fail(fmt::format("text oplog exceeds u32 frame (got {} bytes)", text.size()));
  std::string marks = marks_.encode();
  std::string out;
  out.reserve(4 + text.size() + marks.size());
  auto n = static_cast<std::uint32_t>(text.size());
  // Lowest byte first, the order from_framed reads: 261 is written as 05 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += text;
  out += marks;
  return out;
}

Status TextCrdtBackend::merge(const CrdtBackend& other) {
  // Logs can only be merged with logs of the same kind, so another backend is refused before
  // anything changes.
  const auto* o = dynamic_cast<const TextCrdtBackend*>(&other.as_any());
  if (!o) return fail("merge: incompatible CRDT backend");
  if (auto st = text_.merge(o->text_); !st) return fail(fmt::format("merge text oplog: {}", st.error().message()));
  if (auto st = marks_.merge(o->marks_); !st) return fail(fmt::format("merge marks oplog: {}", st.error().message()));
  return {};
}

std::unique_ptr<TextCrdtBackend> TextCrdtBackend::fork_as(std::string agent) const {
  // The cached agent number is not carried over: it belongs to the source's agent, and the fork
  // must look up its own.
  auto doc = std::make_unique<TextCrdtBackend>(agent);
  doc->text_ = text_;
  doc->marks_ = marks_.clone_as(std::move(agent));
  return doc;
}

// Rebuilds both logs as they stood at v, so the marks match the text of that moment. The agent
// name is copied for the marks log and moved only afterwards into the new document.
Result<std::unique_ptr<CrdtBackend>> TextCrdtBackend::fork_at_as(const DocVersion& v, std::string agent) const {
  auto text = text_.at(v.text);
  if (!text) return fail(text.error().context("fork_at: text log"));
  auto marks = marks_.at(v.marks, agent);
  if (!marks) return fail(marks.error().context("fork_at: marks log"));
  auto doc = std::make_unique<TextCrdtBackend>(std::move(agent));
  doc->text_ = std::move(*text);
  doc->marks_ = std::move(*marks);
  return std::unique_ptr<CrdtBackend>(std::move(doc));
}

// Walks the text one character at a time and writes the delimiters due at each position before the
// character there. Bold and code both over "hi" give "**`hi`**": the lower rank opens first and
// closes last.
std::string render_markdown(std::string_view text, const std::vector<MarkSpan>& spans) {
  struct M {
    MarkKind kind;
    std::uint64_t start, end;
  };
  std::vector<M> ms;
  for (const auto& s : spans)
    if (auto k = MarkKind::from_name_value(s.name, s.value)) ms.push_back(M{std::move(*k), s.start, s.end});
  std::stable_sort(ms.begin(), ms.end(), [](const M& a, const M& b) {
    return a.start != b.start ? a.start < b.start : a.kind.rank() < b.kind.rank();
  });
  // A wikilink with an alias carries its target in the opener, as "[[Page|", and the covered text
  // becomes the alias. Without one the covered text itself stands between the brackets. A plain
  // link puts its target in the closer.
  auto open = [](const MarkKind& k) -> std::string {
    switch (k.type) {
      case MarkKind::Type::Strikethrough: return "~~";
      case MarkKind::Type::Bold: return "**";
      case MarkKind::Type::Italic: return "*";
      case MarkKind::Type::Code: return "`";
      case MarkKind::Type::Highlight: return "==";
      case MarkKind::Type::Comment: return "%%";
      case MarkKind::Type::Link: return "[";
      case MarkKind::Type::Wikilink: return k.alias ? "[[" + k.target + "|" : "[[";
    }
    return "";
  };
  auto close = [](const MarkKind& k) -> std::string {
    switch (k.type) {
      case MarkKind::Type::Link: return "](" + k.target + ")";
      case MarkKind::Type::Wikilink: return "]]";
      case MarkKind::Type::Italic: return "*";
      case MarkKind::Type::Code: return "`";
      default:
        return std::string(k.type == MarkKind::Type::Strikethrough ? "~~"
                           : k.type == MarkKind::Type::Bold        ? "**"
                           : k.type == MarkKind::Type::Highlight   ? "=="
                                                                   : "%%");
    }
  };
  // Events by position: openers in the sorted order, closers likewise.
  std::vector<std::size_t> opens(ms.size()), closes(ms.size());
  // ms is already sorted by start, so the openers can use its order as it is; the closers need a
  // second order by end.
  for (std::size_t i = 0; i < ms.size(); ++i) opens[i] = closes[i] = i;
  std::stable_sort(closes.begin(), closes.end(), [&](std::size_t a, std::size_t b) { return ms[a].end < ms[b].end; });
  const std::uint64_t n = char_count(text);
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t oi = 0, ci = 0, byte = 0;
  std::vector<std::size_t> here;
  // The bound is inclusive so that spans ending at the very end of the text still get their
  // closers.
  for (std::uint64_t p = 0; p <= n; ++p) {
    while (ci < closes.size() && ms[closes[ci]].end < p) ++ci;
    // Closers are written before openers at the same position, so touching spans do not cross:
    // bold 0..1 and highlight 1..2 over "ab" give "**a**==b==".
    here.clear();
    while (ci < closes.size() && ms[closes[ci]].end == p) here.push_back(closes[ci++]);
    std::stable_sort(here.begin(), here.end(),
                     [&](std::size_t a, std::size_t b) { return ms[a].kind.rank() > ms[b].kind.rank(); });
    for (auto i : here) out += close(ms[i].kind);
    here.clear();
    while (oi < opens.size() && ms[opens[oi]].start == p) here.push_back(opens[oi++]);
    std::stable_sort(here.begin(), here.end(),
                     [&](std::size_t a, std::size_t b) { return ms[a].kind.rank() < ms[b].kind.rank(); });
    for (auto i : here) out += open(ms[i].kind);
    if (p < n) {
      // Takes the lead byte with its continuation bytes, so a delimiter cannot split a character.
      std::size_t len = 1;
      while (byte + len < text.size() && leaf::utf8::is_continuation(text[byte + len])) ++len;
      out.append(text.substr(byte, len));
      byte += len;
    }
  }
  return out;
}

}  // namespace skav::crdt
