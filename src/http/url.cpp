#include "http/url.hpp"

#include "base/text/utf8.hpp"

namespace skav::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) { return decode(s, false); }

std::optional<std::string> decode_path(std::string_view s) {
  std::string out = decode(s, false);
  if (out.find('\0') != std::string::npos || !text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::vector<FormPair> form_pairs(std::string_view text) {
  std::vector<FormPair> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.push_back({text::decode_lossy(decode(key, true)), text::decode_lossy(decode(value, true)), std::string(value)});
  }
  return out;
}

}  // namespace skav::http
