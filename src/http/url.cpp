/*
 * Decodes request paths and form text. The path decoders expand escapes first and check the result
 * afterwards in checked_path, so "%00" is refused once it has become a NUL. Form fields are
 * repaired instead of refused.
 */
#include "http/url.hpp"

#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"

namespace skav::http {

namespace {

// A form field: "+" is a space, "%2B" a plus.
std::string form_decode(std::string_view s) { return text::percent_decode(s, text::Plus::space); }

std::optional<std::string> checked_path(std::string out) {
  if (out.find('\0') != std::string::npos || !text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) { return text::percent_decode(s); }

std::optional<std::string> decode_path(std::string_view s) { return checked_path(text::percent_decode(s)); }

std::optional<std::string> decode_page_address(std::string_view s) {
  return checked_path(text::percent_decode(s, text::Plus::space));
}

std::vector<FormPair> form_pairs(std::string_view text) {
  std::vector<FormPair> out;
  while (!text.empty()) {
    // The split comes before decoding, so escaped separators stay inside their field: "a=1%262&&b"
    // gives ("a", "1&2") and ("b", "").
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would read the same text
    // forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.push_back({text::decode_lossy(form_decode(key)), text::decode_lossy(form_decode(value)), std::string(value)});
  }
  return out;
}

}  // namespace skav::http
