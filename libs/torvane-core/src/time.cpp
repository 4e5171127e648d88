/*
 * Converts between RFC 3339 text and milliseconds since the Unix epoch. Parsing moves one cursor
 * from left to right, checks the range of the fields and refuses text left over at the end.
 * Formatting splits the number into a day count and a time of day and writes UTC with three
 * fraction digits. Both directions apply the same year limits, give nullopt for a year outside
 * them, and leave the calendar arithmetic to leaf::civil.
 */
#include "torvane/core/time.hpp"

#include <cstdio>

#include <leaf/civil.hpp>

namespace torvane::core::time {

namespace {

struct Cursor {
  std::string_view t;
  std::size_t i = 0;
  // Reads exactly n digits. The cursor moves only on success, but out may hold a partial value
  // after a failure, so use it only when this returns true.
  bool digits(std::size_t n, unsigned& out) {
    if (i + n > t.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = t[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return true;
  }
  bool lit(char c) {
    if (i < t.size() && t[i] == c) return ++i, true;
    return false;
  }
};
}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  Cursor c{text};
  std::int64_t year = 0;
  bool sign = false, neg = false;
  if (c.lit('+')) sign = true;
  else if (c.lit('-')) sign = neg = true;
  std::size_t start = c.i;
  while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
    year = year * 10 + (text[c.i] - '0');
    // Checked inside the loop so that a long run of digits is refused before year can overflow;
    // the exact range is tested once the sign is applied.
    if (year > kMaxYear + 1) return std::nullopt;
    ++c.i;
  }
  std::size_t ndigits = c.i - start;
  // An unsigned year needs exactly four digits, a signed one at least four: "2024" and "+10000"
  // pass here, "10000" and "+999" do not.
  if (sign ? ndigits < 4 : ndigits != 4) return std::nullopt;
  if (neg) year = -year;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  unsigned mon, day, hh, mm, ss;
  if (!c.lit('-') || !c.digits(2, mon) || !c.lit('-') || !c.digits(2, day)) return std::nullopt;
  if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return std::nullopt;
  if (!c.digits(2, hh) || !c.lit(':') || !c.digits(2, mm) || !c.lit(':') || !c.digits(2, ss))
    return std::nullopt;
  if (!leaf::civil::is_valid_date(year, mon, day)) return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;  // 60: a leap second
  std::int64_t frac_ms = 0;
  if (c.lit('.')) {
    std::size_t fs = c.i;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
      // Digits after the third are read but dropped, so ".1239" gives 123; the loop below pads
      // short fractions, so ".5" gives 500.
      if (c.i - fs < 3) frac_ms = frac_ms * 10 + (text[c.i] - '0');
      ++c.i;
    }
    std::size_t n = c.i - fs;
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 3; ++k) frac_ms *= 10;
  }
  std::int64_t offset_s = 0;
  if (c.lit('Z') || c.lit('z')) {
  } else if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
    bool oneg = text[c.i++] == '-';
    unsigned oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_s = static_cast<std::int64_t>(oh * 3600 + om * 60) * (oneg ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (c.i != text.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 is 3600 - 7200 = -3600 s. A
  // second of 60 becomes the first second of the next minute.
  std::int64_t secs = leaf::civil::days_from_civil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss - offset_s;
  return secs * 1000 + frac_ms;
}

std::optional<std::string> format_rfc3339_millis(std::int64_t m) {
  // Floor division without overflow at the ends of the range.
  std::int64_t s = m / 1000, ms = m % 1000;
  // Division truncates toward zero, so a negative remainder is moved up: m = -1 gives ms = 999 and
  // s = -1, printed as 1969-12-31T23:59:59.999Z.
  if (ms < 0) ms += 1000, --s;
  std::int64_t d = s / 86400, t = s % 86400;
  if (t < 0) t += 86400, --d;
  const auto [y, mon, day] = leaf::civil::civil_from_days(d);
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  char buf[96];
  char ybuf[32];
  // Other years get a sign, without which the parser would refuse more than four digits.
  if (y >= 0 && y <= 9999)
    std::snprintf(ybuf, sizeof ybuf, "%04lld", static_cast<long long>(y));
  else
    std::snprintf(ybuf, sizeof ybuf, "%c%04lld", y < 0 ? '-' : '+', static_cast<long long>(y < 0 ? -y : y));
  std::snprintf(buf, sizeof buf, "%s-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", ybuf, mon, day,
                static_cast<long long>(t / 3600), static_cast<long long>(t / 60 % 60),
                static_cast<long long>(t % 60), static_cast<long long>(ms));
  return std::string(buf);
}

}  // namespace torvane::core::time
