/*
 * Classifies code points and tidies UTF-8 text. ASCII is decided by direct comparison, the rest by
 * binary search in range tables. The white space test drives the trimming at both ends of a
 * string, while the escaping makes control characters visible.
 */
#include "torvane/core/unicode.hpp"

#include <algorithm>

namespace torvane::core::unicode {
namespace {
using leaf::utf8::append;
using leaf::utf8::decode;

struct CodeRange {
  char32_t lo, hi;
};
#include "unicode_tables.inc"

// The table must be sorted by lo and its ranges must not overlap. The search finds the first range
// that starts after c, so only the one before it can hold c; hi is inclusive.
template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return c <= it->hi;
}
}  // namespace

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds A-Z onto a-z, so one range test covers both cases.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return in_table(kAlphanumeric, c);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return in_table(kWhiteSpace, c);
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const auto d = decode(s, start);
    // A byte that does not decode ends the trimming and is kept.
    if (!d.valid || !is_white_space(d.code_point)) break;
    start += d.length;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t p = end - 1;
    while (p > start && leaf::utf8::is_continuation(s[p])) --p;
    const auto d = decode(s, p);
    // A space followed by a stray continuation byte decodes to length 1, short of end, so nothing
    // more is cut.
    if (!d.valid || p + d.length != end || !is_white_space(d.code_point)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = decode(s, i);
    if (!d.valid) {
      // One replacement for each byte that is not UTF-8.
      append(out, leaf::utf8::kReplacement);
      ++i;
      continue;
    }
    char32_t c = d.code_point;
    if (c < 0x20) {
      // Shifts the control into the block of control pictures: 0x0A becomes U+240A.
      append(out, 0x2400 + c);
    } else if (c == 0x7F) {
      append(out, 0x2421);
    } else if (c >= 0x80 && c < 0xA0) {
      static const char* hex = "0123456789abcdef";
      out += "\\u{";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      out += '}';
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace torvane::core::unicode
