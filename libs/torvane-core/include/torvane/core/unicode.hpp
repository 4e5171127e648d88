#pragma once
// The few Unicode services the rule language needs, without a Unicode
// library: UTF-8 decoding, the alphanumeric and white-space classes, and
// making text safe for standard error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::core::unicode {

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes consumed; 0 when the bytes at the position are not UTF-8
};

// Decodes one code point at `pos` (which must be below s.size()).
Decoded decode(std::string_view s, std::size_t pos);

// The offset of the first byte that does not start a well-formed UTF-8
// sequence, or nothing when the whole text is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

// Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// White_Space property.
bool is_white_space(char32_t c);

// Strips leading and trailing White_Space characters.
std::string_view trim(std::string_view s);

// C0 controls become their control pictures (U+2400-U+241F), DEL becomes
// U+2421, C1 controls become "\u{hex}".
std::string escape_controls(std::string_view s);

void append_utf8(std::string& out, char32_t c);

}  // namespace torvane::core::unicode
