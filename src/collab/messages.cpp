/*
 * Turns websocket frames into ClientMsg values, and server messages and op batches into JSON,
 * passing reader and writer errors on as the base error type. A client op is read in two passes:
 * the shape in the header gives its ops, then read_client_msg adds the sequencing keys and checks
 * the client id. summarize_merge stands apart: it compares two texts and yields the phrases and
 * ranges that describe a merge.
 */
#include "collab/messages.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace skav::collab {

namespace {

// The sequencing keys of an op, read from the object form only.
struct OpExtras {
  std::optional<std::uint64_t> version;
  std::optional<std::string> client_id;
};
constexpr auto json_shape(json::Of<OpExtras>) {
  return json::record<OpExtras>("ClientMsg::Op", json::field("version", &OpExtras::version),
                                json::field("client_id", &OpExtras::client_id));
}

}  // namespace

bool valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientIdBytes || id.starts_with(kServerIdPrefix)) return false;
  for (unsigned char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

namespace {

// Decides by the first byte after JSON whitespace, without parsing; an empty or blank frame is not
// an object.
bool object_form(std::string_view frame) {
  for (char c : frame) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is two bytes, c3 a9, and
// counts as 1.
std::uint64_t char_count(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// The views point into `text`, which must outlive them. There is always at least one element: an
// empty text is one empty paragraph, so filling it counts as modified, not added.
std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find("\n\n", from);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(from, at - from));
    from = at + 2;
  }
  out.push_back(text.substr(from));
  return out;
}

std::string phrase(std::uint64_t count, std::string_view what) {
  return fmt::format("{} paragraph{} {}", count, count == 1 ? "" : "s", what);
}

}  // namespace

Result<ClientMsg> read_client_msg(std::string_view frame) {
  auto msg = json::from_text<ClientMsg>(frame);
  if (!msg) return fail(msg.error().to_error());
  if (auto* op = std::get_if<ClientOp>(&*msg); op && object_form(frame)) {
    auto extras = json::from_text<OpExtras>(frame);
    if (!extras) return fail(extras.error().to_error());
    op->version = extras->version;
    op->client_id = std::move(extras->client_id);
    if (op->client_id && !valid_client_id(*op->client_id)) {
      return fail(fmt::format("client_id must be 1 to {} visible ASCII characters not starting with \"{}\"",
                              kMaxClientIdBytes, kServerIdPrefix));
    }
  }
  return std::move(*msg);
}

Peer external_peer() { return Peer{"External", std::string(kExternalFsId), false}; }

template <class T>
Result<T> plain(json::Result<T> r) {
  if (!r) return fail(r.error().to_error());
  return std::move(*r);
}

Result<std::string> write_server_msg(const ServerMsg& msg) { return plain(json::to_compact(msg)); }
Result<std::string> write_batch(const std::vector<OpEntry>& ops) { return plain(json::to_compact(ops)); }
Result<std::vector<OpEntry>> read_batch(std::string_view text) {
  return plain(json::from_text<std::vector<OpEntry>>(text));
}

std::string refusal_text(const Error& reader_error) {
  return fmt::format("{}{}", kInvalidMessage, reader_error.message());
}

MergeSummary summarize_merge(std::string_view old_text, std::string_view new_text) {
  const auto olds = paragraphs(old_text);
  const auto news = paragraphs(new_text);
  MergeSummary out;
  std::uint64_t added = 0, modified = 0, start = 0;
  for (std::size_t i = 0; i < news.size(); ++i) {
    const std::uint64_t len = char_count(news[i]);
    // From "a\n\nb" to "a\n\nxy\n\nc": "a" is equal, "xy" is modified with range 3 to 5, and "c"
    // has no old counterpart, so it is added with range 7 to 8.
    if (i >= olds.size() || olds[i] != news[i]) {
      (i < olds.size() ? modified : added) += 1;
      out.changed_ranges.push_back({start, start + len});
    }
    start += len + (i + 1 < news.size() ? 2 : 0);
  }
  // By count alone: dropping the first of "a", "b", "c" gives 2 modified and 1 removed. Removals
  // leave no range.
  const std::uint64_t removed = olds.size() > news.size() ? olds.size() - news.size() : 0;
  std::vector<std::string> phrases;
  if (added) phrases.push_back(phrase(added, "added"));
  if (modified) phrases.push_back(phrase(modified, "modified"));
  if (removed) phrases.push_back(phrase(removed, "removed"));
  out.summary = phrases.empty() ? "content updated" : fmt::format("{}", fmt::join(phrases, ", "));
  return out;
}

}  // namespace skav::collab
