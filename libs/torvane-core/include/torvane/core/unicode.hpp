#pragma once
// The few Unicode services the rule language needs, without a Unicode
// library: the alphanumeric and white-space classes, and making text safe
// for standard error. UTF-8 itself is decoded by the leaf library, the
// same decoder the program uses.
#include <string>
#include <string_view>

#include <leaf/utf8.hpp>

namespace torvane::core::unicode {

// Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// White_Space property.
bool is_white_space(char32_t c);

// Strips leading and trailing White_Space characters.
std::string_view trim(std::string_view s);

// C0 controls become their control pictures (U+2400-U+241F), DEL becomes
// U+2421, C1 controls become "\u{hex}".
std::string escape_controls(std::string_view s);

}  // namespace torvane::core::unicode
