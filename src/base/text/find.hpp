// Substring search over bytes.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#include "base/ascii.hpp"
#endif

namespace skav::text {

namespace detail {

// How common a byte is in prose: space and the letters of most words above
// the rest, capitals well below their small letters.
inline constexpr auto kByteCommonness = [] {
  struct Table {
    std::uint8_t of[256] = {};
  } t;
  for (int c = 0; c < 256; ++c) t.of[c] = 1;
  const char* by_rank = "etaoinshrdlcumwfgypbvkjxqz";  // most common first
  for (int k = 0; by_rank[k] != '\0'; ++k) {
    const auto level = static_cast<std::uint8_t>(200 - 7 * k);
    t.of[static_cast<unsigned char>(by_rank[k])] = level;
    t.of[static_cast<unsigned char>(by_rank[k] - 'a' + 'A')] = static_cast<std::uint8_t>(level / 4);
  }
  t.of[static_cast<unsigned char>(' ')] = 255;
  t.of[static_cast<unsigned char>('\n')] = 60;
  t.of[static_cast<unsigned char>('.')] = 40;
  t.of[static_cast<unsigned char>(',')] = 40;
  return t;
}();

// The two places of a needle of two bytes or more whose bytes are the
// rarest in prose, in needle order: the bytes a search tries first, so
// that few places pass its first look.
struct Probe {
  std::size_t first, second;
};
inline Probe rare_probe(std::string_view needle) {
  const auto rank = [&](std::size_t k) { return kByteCommonness.of[static_cast<unsigned char>(needle[k])]; };
  std::size_t a = 0;
  for (std::size_t k = 1; k < needle.size(); ++k)
    if (rank(k) < rank(a)) a = k;
  std::size_t b = a == 0 ? 1 : 0;
  for (std::size_t k = 0; k < needle.size(); ++k)
    if (k != a && rank(k) < rank(b)) b = k;
  return a < b ? Probe{a, b} : Probe{b, a};
}

}  // namespace detail

// The first place at or after `from` where `needle` occurs in `hay` (npos
// when none; `from` for an empty needle that fits): string_view::find's
// answer. Sixteen places are tried at once by the needle's two rarest
// bytes, so the search does not stop at every byte equal to the needle's
// first, which in prose is most of them.
inline std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = needle.size();
  if (from > hay.size() || n > hay.size() - from) return npos;
  if (n == 0) return from;
  const char* h = hay.data();
  if (n == 1) {
    const void* at = ::memchr(h + from, needle[0], hay.size() - from);
    return at == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(at) - h);
  }
  const std::size_t last_start = hay.size() - n;
  std::size_t i = from;
#if defined(__SSE2__)
  const detail::Probe p = detail::rare_probe(needle);
  const __m128i first = _mm_set1_epi8(needle[p.first]);
  const __m128i second = _mm_set1_epi8(needle[p.second]);
  for (; i + 15 <= last_start; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + p.first));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + p.second));
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (::memcmp(h + i + bit, needle.data(), n) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i)
    if (h[i] == needle[0] && ::memcmp(h + i, needle.data(), n) == 0) return i;
  return npos;
}

// True when every byte of `s` is below 0x80.
inline bool is_ascii(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  std::uint64_t seen = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    ::memcpy(&w, s.data() + i, 8);
    seen |= w;
  }
  for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
  return (seen & kHigh) == 0;
}

// Whether a and b are equal with their ASCII letters lowered (other bytes
// as they are).
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

// find_bytes for a needle without upper-case ASCII letters in a hay read
// with its ASCII letters lowered: the answer find_bytes gives over the
// lowered hay, found without making it.
inline std::size_t find_ascii_lowered(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = needle.size();
  if (from > hay.size() || n > hay.size() - from) return npos;
  if (n == 0) return from;
  const auto rest_equal = [&](const char* at, std::size_t from_k) {
    for (std::size_t k = from_k; k < n; ++k)
      if (ascii_lower_char(at[k]) != needle[k]) return false;
    return true;
  };
  const char* h = hay.data();
  const std::size_t last_start = hay.size() - n;
  std::size_t i = from;
#if defined(__SSE2__)
  // A lower-case letter is matched by itself and by its capital: both give
  // it when 0x20 is set. Any other byte is matched by itself alone.
  const auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
  if (n >= 2) {
    const detail::Probe p = detail::rare_probe(needle);
    const __m128i first = _mm_set1_epi8(needle[p.first]);
    const __m128i second = _mm_set1_epi8(needle[p.second]);
    const __m128i first_fold = _mm_set1_epi8(is_letter(needle[p.first]) ? 0x20 : 0);
    const __m128i second_fold = _mm_set1_epi8(is_letter(needle[p.second]) ? 0x20 : 0);
    for (; i + 15 <= last_start; i += 16) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + p.first)), first_fold);
      const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + p.second)), second_fold);
      auto mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
      while (mask != 0) {
        const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
        if (rest_equal(h + i + bit, 0)) return i + bit;
        mask &= mask - 1;
      }
    }
  } else {
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i first_fold = _mm_set1_epi8(is_letter(needle[0]) ? 0x20 : 0);
    for (; i + 15 <= last_start; i += 16) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), first_fold);
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, first))); mask != 0)
        return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
#endif
  for (; i <= last_start; ++i)
    if (rest_equal(h + i, 0)) return i;
  return npos;
}

}  // namespace skav::text
