// Hexadecimal digits, shared by the percent escapes and the hex decoder.
#pragma once

namespace skav {

// The value of a hexadecimal digit, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace skav
