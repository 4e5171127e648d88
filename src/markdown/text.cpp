#include "markdown/text.hpp"

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::markdown {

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
