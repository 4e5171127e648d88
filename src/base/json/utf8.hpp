// UTF-8 helpers of the JSON layer: the fast scan over plain string bytes,
// validation of one sequence, and encoding of a code point.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace skav::json {

// Skips 8 bytes at a time while none is a quote, a backslash, a control
// character or a byte of a multi-byte sequence; returns where it stopped
// (somewhere at or before the first such byte).
inline const char* skip_plain_ascii(const char* p, const char* end) {
  constexpr std::uint64_t k01 = 0x0101010101010101ull;
  constexpr std::uint64_t k80 = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t quote = w ^ (k01 * '"');
    std::uint64_t slash = w ^ (k01 * '\\');
    std::uint64_t hits = (w | ((w - k01 * 0x20) & ~w) | ((quote - k01) & ~quote) |
                          ((slash - k01) & ~slash)) &
                         k80;
    if (hits) break;
    p += 8;
  }
  return p;
}

// The length (1-4) of the valid UTF-8 sequence at p, or minus the length of
// its longest valid prefix (at least 1) when it is invalid.
inline int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  int n;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < n; ++i) {
    if (p + i >= end) return -i;
    unsigned b = p[i];
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
  }
  return n;
}

inline bool valid_utf8(const char* s, std::size_t len) {
  auto p = reinterpret_cast<const unsigned char*>(s);
  auto end = p + len;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int n = utf8_sequence(p, end);
    if (n < 0) return false;
    p += n;
  }
  return true;
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace skav::json
