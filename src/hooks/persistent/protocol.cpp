/*
 * Turns requests into JSON text and the hook's lines into typed values, using the JSON shapes
 * declared beside the types. A handshake line goes through read_handshake and then
 * refuse_handshake, since a line that parses can still be unacceptable.
 */
#include "hooks/persistent/protocol.hpp"

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::hooks::persistent {

std::string request_text(const HookRequest& r) {
  json::Writer w(json::Layout::Compact);
  json::write(w, r);
  return w.take();
}

json::Result<HookHandshake> read_handshake(std::string_view line) { return json::from_text<HookHandshake>(line); }

json::Result<HookMessage> read_message(std::string_view line) { return json::from_text<HookMessage>(line); }

std::optional<std::string> refuse_handshake(const HookHandshake& h) {
  // The version is checked before readiness, so a hook that fails both is reported as a mismatch.
  if (h.skav_ast != kAstProtocol)
    return fmt::format("ast_version_mismatch: hook declared skav_ast={}, skav speaks {}", h.skav_ast, kAstProtocol);
  if (!h.ready) return std::string("hook reported ready=false");
  return std::nullopt;
}

std::string quote_line(std::string_view line) {
  constexpr std::size_t kMaxChars = 200;
  std::string out;
  std::size_t chars = 0, pos = 0;
  while (pos < line.size()) {
    // Counts decoded characters, not output bytes, so an escape such as \n counts once. A line of
    // exactly 200 characters ends the loop first and gets no ellipsis.
    if (chars == kMaxChars) {
      out += "…";
      break;
    }
    const auto d = text::decode_at(line, pos);
    const char32_t c = d.code_point;
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (text::is_control(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else text::append_utf8(out, c);
    pos += d.length;
    ++chars;
  }
  return out;
}

}  // namespace skav::hooks::persistent
