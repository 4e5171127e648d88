#include "markdown/text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::markdown {

namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Printable ASCII other than the space: copied as it stands.
bool is_plain(unsigned char c) { return c > 0x20 && c < 0x80; }

// The length of the run of plain bytes at the start of [p, end), eight at
// a time: a byte below 0x21 or from 0x80 up stops it. The lowest flagged
// byte of the word is always a real stop (a borrow only runs upward).
std::size_t plain_run(const char* p, const char* end) {
  const char* q = p;
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    const std::uint64_t stop = ((w - ones * 0x21) & ~w & highs) | (w & highs);
    if (stop) return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(std::countr_zero(stop) / 8);
    q += 8;
  }
  while (q < end && is_plain(static_cast<unsigned char>(*q))) ++q;
  return static_cast<std::size_t>(q - p);
}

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
      // Words of plain ASCII, each one space apart, go over as one run.
      std::size_t j = i + 1;
      for (;;) {
        j += plain_run(d + j, d + n);
        if (j + 1 < n && d[j] == ' ' && is_plain(static_cast<unsigned char>(d[j + 1]))) {
          j += 2;
          continue;
        }
        break;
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
