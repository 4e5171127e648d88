// The upper-case Crockford base-32 alphabet of path-caps and grant ids:
// digits and capitals without I, L, O and U.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace skav::cap {

inline constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

inline bool is_crockford_char(char32_t c) {
  return c < 0x80 && kCrockford.find(static_cast<char>(c)) != std::string_view::npos;
}

// Bits most significant first, five to a character; a last group of fewer
// than five bits is filled with zeros on the right. No padding, no check
// symbol.
inline std::string crockford_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int held = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    held += 8;
    while (held >= 5) {
      held -= 5;
      out += kCrockford[(acc >> held) & 31];
    }
    acc &= (1u << held) - 1;
  }
  if (held > 0) out += kCrockford[(acc << (5 - held)) & 31];
  return out;
}

}  // namespace skav::cap
