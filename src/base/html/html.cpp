/*
 * Escapes text for HTML, encodes slugs for link targets and judges link targets by their scheme.
 * Escaping alternates between a scan for the next special character and a copy of the plain run
 * before it, so text without any costs one scan and one append. The scheme check compares prefixes
 * with ASCII case ignored. Nothing is kept between calls.
 */
#include "base/html/html.hpp"

#include "base/text/percent.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include "base/ascii.hpp"
#endif

namespace skav::html {

namespace {

// Where the next of & < > " is at or after `from`; text.size() when none.
std::size_t next_special(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes a step: most text holds none of them.
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), quot = _mm_set1_epi8('"');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first hit:
    // mask 0b1000 at i = 32 gives 35.
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return i + std::size_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  // Covers the last 0 to 15 bytes, or the whole text without SSE2.
  for (; i < text.size(); ++i)
    if (const char c = text[i]; c == '&' || c == '<' || c == '>' || c == '"') return i;
  return text.size();
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  // The runs between special characters are appended whole.
  std::size_t from = 0;
  for (std::size_t at = next_special(text, 0); at < text.size(); at = next_special(text, from)) {
    out.append(text.data() + from, at - from);
    switch (text[at]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&quot;"; break;
    }
    from = at + 1;
  }
  out.append(text.data() + from, text.size() - from);
}

std::string html_escape(std::string_view text) {
  std::string out;
  append_html_escaped(out, text);
  return out;
}

std::string encode_slug(std::string_view slug) { return text::percent_encode(slug, text::Keep::page_address); }

namespace {
bool ascii_iequal_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only s is folded, so the prefix must be passed in lower case.
    if (ascii_lower_char(s[i]) != prefix[i]) return false;
  }
  return true;
}
}  // namespace

bool dangerous_url(std::string_view url) {
  if (ascii_iequal_prefix(url, "data:")) {
    // Matched as prefixes, so parameters such as ;base64 may follow; data:image/svg+xml is not
    // listed and counts as dangerous.
    for (std::string_view ok : {"data:image/png", "data:image/gif", "data:image/jpeg", "data:image/webp"})
      if (ascii_iequal_prefix(url, ok)) return false;
    return true;
  }
  return ascii_iequal_prefix(url, "javascript:") || ascii_iequal_prefix(url, "vbscript:") ||
         ascii_iequal_prefix(url, "file:");
}

}  // namespace skav::html
