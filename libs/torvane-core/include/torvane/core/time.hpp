#pragma once
// The rule language's RFC 3339 instants, over the years -262143 to 262142
// (years outside 0000-9999 written with a sign). The calendar arithmetic is
// the leaf library's; the reader and writer stay here because the literal
// grammar is the rule language's own (signed years, a leap second,
// milliseconds, "Z" on output), unlike the program's four-digit, offset
// keeping form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::core::time {

inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

// Reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" (a lower-case t or z
// and a space for the T are accepted; a year outside 0000-9999 carries a
// sign and at least four digits) and returns the instant in milliseconds
// since 1970-01-01T00:00:00Z, digits below a millisecond dropped.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// "%Y-%m-%dT%H:%M:%S%.3fZ"; nothing outside the calendar range.
std::optional<std::string> format_rfc3339_millis(std::int64_t ms);

}  // namespace torvane::core::time
