/*
 * Repairs, encodes and counts UTF-8 text through the inline decoder and encoder of its header.
 */
#include "base/text/utf8.hpp"

namespace skav::text {

std::string decode_lossy(std::string_view s) {
  std::size_t bad = first_invalid_utf8(s);
  if (bad == std::string_view::npos) return std::string(s);
  // The well-formed start is copied in one piece and only the rest is decoded: "a", FF, "b" gives
  // "a", U+FFFD, "b".
  std::string out(s.substr(0, bad));
  out.reserve(s.size() + 8);
  std::size_t pos = bad;
  while (pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    if (d.valid) out.append(s.substr(pos, d.length));
    else append_utf8(out, kReplacement);
    pos += d.length;
  }
  return out;
}

std::string to_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (auto it = code_points(s).begin(), end = code_points(s).end(); it != end; ++it) ++n;
  return n;
}

}  // namespace skav::text
