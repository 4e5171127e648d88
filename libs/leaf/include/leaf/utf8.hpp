#pragma once
// UTF-8 without a Unicode library: the one decoder of the program and the
// rule language, so that both accept exactly the same bytes. Well-formed
// sequences are those of Unicode's Table 3-7 (no overlongs, no surrogates,
// nothing above U+10FFFF). An ill-formed one reports the length of its
// maximal subpart, the unit that WHATWG and Unicode's recommended practice
// replace by one U+FFFD; a caller that replaces byte by byte steps 1.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace leaf::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// A byte that continues a multi-byte sequence (10xxxxxx).
constexpr bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct Decoded {
  char32_t code_point;  // U+FFFD for an ill-formed subpart
  std::size_t length;   // bytes consumed, at least 1
  bool valid;           // false when the bytes were ill-formed
};

// Decodes the sequence that starts at p (p < end).
inline Decoded decode(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  // The lead byte fixes the length and the allowed range of the second byte.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (p + i >= end) return {kReplacement, i, false};
    const unsigned char b = p[i];
    // The maximal subpart ends before the first byte that cannot continue.
    if (b < lo || b > hi) return {kReplacement, i, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Decodes the code point that starts at byte `pos` of `s` (pos < s.size()).
inline Decoded decode(std::string_view s, std::size_t pos) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return decode(b + pos, b + s.size());
}

// The byte offset of the first ill-formed sequence, or npos when `s` is
// well-formed.
inline std::size_t first_invalid(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = b + s.size();
  const auto* p = b;
  while (p < end) {
    // Runs of ASCII, thirty-two bytes at a time, then eight.
    while (end - p >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, p, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      p += 32;
    }
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Decoded d = decode(p, end);
    if (!d.valid) return static_cast<std::size_t>(p - b);
    p += d.length;
  }
  return std::string_view::npos;
}

inline bool is_valid(std::string_view s) { return first_invalid(s) == std::string_view::npos; }

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF
// append U+FFFD.
inline void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace leaf::utf8
