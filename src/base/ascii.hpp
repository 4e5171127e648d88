// ASCII byte rules shared by every parser and name key: digits, letters,
// the value of a hex digit and a letter lowered. Text in general lowers
// through text::to_lower and tells letters by text::is_alphabetic.
#pragma once

namespace skav {

constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_alnum(char c) { return ascii_digit(c) || ascii_letter(c); }

// The value of a hexadecimal digit, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool ascii_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// An ASCII capital lowered; every other byte kept.
constexpr char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace skav
