// Percent escapes of URLs and link targets.
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace skav::text {

// What a "+" stands for: itself in a URL, a space in a form field or a
// page address (so a literal plus there is "%2B").
enum class Plus : unsigned char { plus, space };

// Every "%" followed by two hexadecimal digits replaced by the byte they
// name; any other "%" stays as it is. One pass, so "%2B" is a plus even
// where "+" is a space.
inline std::string percent_decode(std::string_view s, Plus plus = Plus::plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus == Plus::space) {
      out += ' ';
      continue;
    }
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Which bytes a percent-encoding keeps as they are; every other byte is
// written %XX (upper-case digits).
enum class Keep : unsigned char {
  // Letters, digits and "-._~": a query value, whatever it holds.
  unreserved,
  // All but what would end or change a link target or break out of an
  // attribute (controls, space, # % & ? " ' < > `) and "+", which a
  // server reads as a space: a page's address, its "/" and any UTF-8 kept.
  page_address,
};

inline bool percent_kept(unsigned char c, Keep keep) {
  if (keep == Keep::unreserved)
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '&':
    case '+':
    case '?':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`': return false;
    default: return c >= 0x20 && c != 0x7F;
  }
}

inline void append_percent_encoded(std::string& out, std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (percent_kept(c, keep)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

inline std::string percent_encode(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  append_percent_encoded(out, s, keep);
  return out;
}

}  // namespace skav::text
