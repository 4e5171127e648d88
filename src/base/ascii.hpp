// ASCII byte rules shared by every parser and name key: the value of a hex
// digit and a letter lowered. Text in general lowers through text::to_lower.
#pragma once

namespace skav {

// The value of a hexadecimal digit, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An ASCII capital lowered; every other byte kept.
constexpr char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace skav
