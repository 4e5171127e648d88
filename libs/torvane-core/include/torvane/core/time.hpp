#pragma once
// Proleptic Gregorian calendar arithmetic and our RFC 3339 reader, over the
// years -262143 to 262142 (years outside 0000-9999 written with a sign).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::core::time {

inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

// Reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" (a lower-case t or z
// and a space for the T are accepted; a year outside 0000-9999 carries a
// sign and at least four digits) and returns the instant in milliseconds
// since 1970-01-01T00:00:00Z, digits below a millisecond dropped.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// "%Y-%m-%dT%H:%M:%S%.3fZ"; nothing outside the calendar range.
std::optional<std::string> format_rfc3339_millis(std::int64_t ms);

}  // namespace torvane::core::time
