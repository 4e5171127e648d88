/*
 * Turns instants into text and back, and reads durations such as "90m". A DateTime holds UTC
 * seconds, nanoseconds and an offset; local fields are worked out by adding the offset and
 * splitting the sum into days and seconds. from_local does the reverse, and parse_rfc3339 ends in
 * it, so a parsed date passes the same calendar and range checks. Failure comes back as an empty
 * optional or, for durations, as a short message.
 */
#include "base/time/time.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/text/text.hpp"

namespace skav::time {

namespace {

constexpr std::int64_t kDay = 86400;

using leaf::civil::floor_div;

// Picks the shortest of 3, 6 or 9 digits that loses nothing: 250'000'000 gives ".250" and
// 1'500'000 gives ".001500".
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string date_and_time(const DateTime& t, char sep) {
  std::int64_t local = t.local_seconds();
  // Rounds down, so moments before 1970 keep a time of day from 0 to 86399: -1 gives day -1 and
  // second 86399, 1969-12-31 23:59:59.
  std::int64_t days = floor_div(local, kDay);
  std::int64_t secs = local - days * kDay;
  CivilDate d = civil_from_days(days);
  std::string year = d.year >= 0 && d.year <= 9999 ? fmt::format("{:04}", d.year)
                     : d.year < 0                  ? fmt::format("-{:04}", -d.year)
                                                   : fmt::format("+{}", d.year);
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", year, d.month, d.day, sep, secs / 3600, secs / 60 % 60,
                     secs % 60, fraction(t.nanos));
}

std::string offset_text(std::int32_t offset, bool with_seconds) {
  char sign = offset < 0 ? '-' : '+';
  std::int64_t a = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
  std::string out = fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
  if (with_seconds && a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  return out;
}

// `out` can hold part of a number when this returns false. The length test comes first, so a
// caller may ask at a position past the end.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

bool is_valid_date(std::int64_t year, unsigned month, unsigned day) {
  return year >= kMinYear && year <= kMaxYear && leaf::civil::is_valid_date(year, month, day);
}

CivilDate DateTime::local_date() const { return civil_from_days(floor_div(local_seconds(), kDay)); }

// Both the UTC and the local reading must fall within the years kept, so local_date stays in range
// too. An extreme `utc_seconds` returns before the offset is added to it.
bool is_representable(std::int64_t utc_seconds, std::int32_t offset) {
  static const std::int64_t lo = days_from_civil({kMinYear, 1, 1}) * kDay;
  static const std::int64_t hi = (days_from_civil({kMaxYear, 12, 31}) + 1) * kDay - 1;
  if (utc_seconds < lo || utc_seconds > hi) return false;
  std::int64_t local = utc_seconds + offset;
  return local >= lo && local <= hi;
}

DateTime now_local() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  DateTime t;
  // Rounding down keeps `nanos` from 0 to 999'999'999 even before 1970, where -1 ns becomes second
  // -1 and 999'999'999.
  t.seconds = floor_div(ns, 1'000'000'000);
  t.nanos = static_cast<std::uint32_t>(ns - t.seconds * 1'000'000'000);
  time_t secs = static_cast<time_t>(t.seconds);
  struct tm local {};
  if (localtime_r(&secs, &local) != nullptr) t.offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

std::uint64_t unix_seconds_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

std::optional<DateTime> from_local(const CivilDate& date, unsigned hour, unsigned minute, unsigned second,
                                   std::uint32_t nanos, std::int32_t offset) {
  if (!is_valid_date(date.year, date.month, date.day)) return std::nullopt;
  // Hour, minute and second are taken as given, so 24 hours would land on the next day;
  // parse_rfc3339 bounds them before calling.
  std::int64_t local = days_from_civil(date) * kDay + hour * 3600 + minute * 60 + second;
  std::int64_t utc = local - offset;
  if (!is_representable(utc, offset)) return std::nullopt;
  return DateTime{utc, nanos, offset};
}

std::optional<DateTime> add_seconds(const DateTime& t, std::int64_t delta) {
  std::int64_t s;
  // The sum is checked first because signed overflow is undefined and would make the range test
  // meaningless.
  if (__builtin_add_overflow(t.seconds, delta, &s)) return std::nullopt;
  if (!is_representable(s, t.offset)) return std::nullopt;
  return DateTime{s, t.nanos, t.offset};
}

std::string to_rfc3339(const DateTime& t) { return date_and_time(t, 'T') + offset_text(t.offset, false); }

std::string to_display(const DateTime& t) { return date_and_time(t, ' ') + " " + offset_text(t.offset, true); }

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  unsigned y, mo, d, h, mi, se;
  // The conditions run left to right: the size test guards each fixed index up to 18 from here on.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // Month and day are left to from_local, which refuses 02-30; a leap second, 60, is refused here.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
      if (n < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales to nanoseconds: ".5" reads as 5 with `n` at 1, and eight more tens make 500'000'000.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return from_local({static_cast<std::int64_t>(y), mo, d}, h, mi, se, nanos, offset);
}

std::string utc_timestamp(std::int64_t unix_seconds) {
  const std::int64_t s = std::max<std::int64_t>(unix_seconds, 0);
  const CivilDate d = civil_from_days(s / kDay);
  const std::int64_t in_day = s % kDay;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, in_day / 3600, in_day / 60 % 60,
                     in_day % 60);
}

namespace {

// The seconds of a unit letter; 0 for any other character.
std::uint64_t seconds_of_unit(char c) {
  switch (c) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    default: return 0;
  }
}

}  // namespace

// `bare_unit` applies when no unit letter ends the text and must not be 0, since the overflow test
// divides by it. "90 m" gives 60 for the letter, 90 after the second trim, and 5400 as the result.
tl::expected<std::uint64_t, std::string_view> parse_duration_seconds(std::string_view typed, std::uint64_t bare_unit) {
  std::string_view s = text::trim_white_space(typed);
  if (s.empty()) return tl::unexpected(std::string_view("empty duration"));
  std::uint64_t unit = bare_unit;
  if (std::uint64_t suffixed = seconds_of_unit(s.back())) {
    unit = suffixed;
    s.remove_suffix(1);
  }
  s = text::trim_white_space(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  constexpr std::string_view kNotANumber = "non-numeric quantity";
  std::uint64_t number = 0;
  if (s.empty() || s.front() < '0' || s.front() > '9') return tl::unexpected(kNotANumber);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  if (ec != std::errc() || end != s.data() + s.size()) return tl::unexpected(kNotANumber);
  // Tested by division before multiplying: with unit 60 the largest number let through is
  // 307445734561825860.
  if (number > std::numeric_limits<std::uint64_t>::max() / unit) {
    return tl::unexpected(std::string_view("duration overflow"));
  }
  return number * unit;
}

}  // namespace skav::time
