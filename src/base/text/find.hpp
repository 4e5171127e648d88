// Substring search over bytes.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skav::text {

// The first place at or after `from` where `needle` occurs in `hay` (npos
// when none; `from` for an empty needle that fits): string_view::find's
// answer. Sixteen places are tried at once by the needle's first and last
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
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  for (; i + 15 <= last_start; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (::memcmp(h + i + bit + 1, needle.data() + 1, n - 2) == 0) return i + bit;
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

// find_bytes for a needle without upper-case ASCII letters in a hay read
// with its ASCII letters lowered: the answer find_bytes gives over the
// lowered hay, found without making it.
inline std::size_t find_ascii_lowered(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = needle.size();
  if (from > hay.size() || n > hay.size() - from) return npos;
  if (n == 0) return from;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  const auto rest_equal = [&](const char* at, std::size_t from_k) {
    for (std::size_t k = from_k; k < n; ++k)
      if (lower(at[k]) != needle[k]) return false;
    return true;
  };
  const char* h = hay.data();
  const std::size_t last_start = hay.size() - n;
  std::size_t i = from;
#if defined(__SSE2__)
  // A lower-case letter is matched by itself and by its capital: both give
  // it when 0x20 is set. Any other byte is matched by itself alone.
  const auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  const __m128i first_fold = _mm_set1_epi8(is_letter(needle[0]) ? 0x20 : 0);
  const __m128i last_fold = _mm_set1_epi8(is_letter(needle[n - 1]) ? 0x20 : 0);
  for (; i + 15 <= last_start; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), first_fold);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1)), last_fold);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (rest_equal(h + i + bit, 1)) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i)
    if (rest_equal(h + i, 0)) return i;
  return npos;
}

}  // namespace skav::text
