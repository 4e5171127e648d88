#include "markdown/text.hpp"

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::markdown {

namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void collapse_white_space(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  bool pending = false;
  std::size_t i = 0;
  const std::size_t n = s.size();
  const char* d = s.data();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c < 0x80) {
      if (is_ascii_space(c)) {
        pending = true;
        ++i;
        continue;
      }
      // Plain ASCII goes over as one run.
      std::size_t j = i + 1;
      while (j < n) {
        unsigned char x = static_cast<unsigned char>(d[j]);
        if (x >= 0x80 || is_ascii_space(x)) break;
        ++j;
      }
      if (pending && !out.empty()) out.push_back(' ');
      pending = false;
      out.append(d + i, j - i);
      i = j;
      continue;
    }
    text::Decoded dec = text::decode_at(s, i);
    if (dec.valid && text::is_white_space(dec.code_point)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out.push_back(' ');
      pending = false;
      out.append(s.substr(i, dec.length));
    }
    i += dec.length;
  }
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  collapse_white_space(s, out);
  return out;
}

}  // namespace skav::markdown
