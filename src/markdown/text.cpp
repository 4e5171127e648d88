#include "markdown/text.hpp"

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::markdown {

namespace {

// The length of the White_Space character at `pos`, or 0.
std::size_t space_at(std::string_view s, std::size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  text::Decoded d = text::decode_at(s, pos);
  return d.valid && text::is_white_space(d.code_point) ? d.length : 0;
}

// The length of a White_Space character ending just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t n = space_at(s, start);
  return start + n == end ? n : (space_at(s, end - 1) == 1 ? 1 : 0);
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_before(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        pending = true;
      } else {
        if (pending && !out.empty()) out.push_back(' ');
        pending = false;
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    text::Decoded d = text::decode_at(s, i);
    if (d.valid && text::is_white_space(d.code_point)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out.push_back(' ');
      pending = false;
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace skav::markdown
