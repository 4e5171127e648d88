// The JSON layer's fast scan over plain string bytes; sequences are
// checked and encoded by the leaf UTF-8 helpers.
#pragma once

#include <cstdint>
#include <cstring>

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
    std::uint64_t hits = (w | ((w - k01 * 0x20) & ~w) | ((quote - k01) & ~quote) | ((slash - k01) & ~slash)) & k80;
    if (hits) break;
    p += 8;
  }
  return p;
}

}  // namespace skav::json
