// Calendar dates and instants: a UTC instant to the nanosecond together
// with the UTC offset it was recorded in, its RFC 3339 and display texts,
// UTC timestamps of whole seconds, and spans of time as typed ("72h").
// The offset travels with the instant
// so that a time leaves the program in the offset it came in; comparisons
// use the instant alone.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <leaf/civil.hpp>
#include <tl/expected.hpp>

namespace skav::time {

using CivilDate = leaf::civil::Date;  // year, month 1..12, day 1..31

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
using leaf::civil::civil_from_days;
using leaf::civil::days_from_civil;
// Monday = 0 ... Sunday = 6.
using leaf::civil::weekday_from_days;

// Calendar years a DateTime may fall in, in UTC and in its own offset.
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262143;

// A real day of a year in the range above.
bool is_valid_date(std::int64_t year, unsigned month, unsigned day);

struct DateTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0..999'999'999
  std::int32_t offset = 0;   // seconds east of UTC

  // The instant only; the offset does not take part.
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.seconds == b.seconds && a.nanos == b.nanos; }
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }

  // Seconds of the local wall clock since 1970 (the instant shifted by the
  // offset).
  std::int64_t local_seconds() const { return seconds + offset; }
  CivilDate local_date() const;
};

bool is_representable(std::int64_t utc_seconds, std::int32_t offset);

// The current time with the local UTC offset in effect now.
DateTime now_local();
// Whole seconds since 1970 now; 0 for a clock set before it.
std::uint64_t unix_seconds_now();

// A wall-clock time on a date at an offset; nothing when the instant is not
// representable.
std::optional<DateTime> from_local(const CivilDate& date, unsigned hour, unsigned minute, unsigned second,
                                   std::uint32_t nanos, std::int32_t offset);

// An instant moved by a number of seconds, keeping its offset; nothing on
// overflow or when the result is not representable.
std::optional<DateTime> add_seconds(const DateTime& t, std::int64_t delta);

// "2024-01-15T10:00:00+01:00": the date and time in the instant's own
// offset, a fraction of 3, 6 or 9 digits only when not zero (the shortest
// exact one), the offset as sign, hours and minutes (never "Z"). Years
// outside 0000-9999 carry a sign.
std::string to_rfc3339(const DateTime& t);
// "2024-01-15 10:00:00 +01:00", the same fraction rule; an offset with
// seconds gets ":ss".
std::string to_display(const DateTime& t);

// An RFC 3339 date-time: four-digit year, "T", "t" or a space between date
// and time, an optional fraction, then "Z", "z" or a signed "hh:mm" offset.
std::optional<DateTime> parse_rfc3339(std::string_view s);

// "2024-02-29T23:59:59Z": whole seconds since 1970 in UTC, the year in at
// least four digits; an instant before 1970 gives 1970-01-01T00:00:00Z.
std::string utc_timestamp(std::int64_t unix_seconds);

// A span of time in whole seconds: a number followed by "s", "m", "h" or
// "d", or a bare number of `bare_unit` seconds; white space around the
// number and a "+" before it are allowed. Fails with the reason: "empty
// duration", "non-numeric quantity" or "duration overflow".
tl::expected<std::uint64_t, std::string_view> parse_duration_seconds(std::string_view text, std::uint64_t bare_unit);

}  // namespace skav::time
