#include "torvane/core/time.hpp"

#include <cstdio>

namespace torvane::core::time {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

namespace {
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned table[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : table[m - 1];
}

struct Cursor {
  std::string_view t;
  std::size_t i = 0;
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
    if (year > kMaxYear + 1) return std::nullopt;
    ++c.i;
  }
  std::size_t ndigits = c.i - start;
  if (sign ? ndigits < 4 : ndigits != 4) return std::nullopt;
  if (neg) year = -year;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  unsigned mon, day, hh, mm, ss;
  if (!c.lit('-') || !c.digits(2, mon) || !c.lit('-') || !c.digits(2, day)) return std::nullopt;
  if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return std::nullopt;
  if (!c.digits(2, hh) || !c.lit(':') || !c.digits(2, mm) || !c.lit(':') || !c.digits(2, ss))
    return std::nullopt;
  if (mon < 1 || mon > 12 || day < 1 || day > days_in_month(year, mon)) return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;  // 60: a leap second
  std::int64_t frac_ms = 0;
  if (c.lit('.')) {
    std::size_t fs = c.i;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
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
  std::int64_t secs = days_from_civil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss - offset_s;
  return secs * 1000 + frac_ms;
}

std::optional<std::string> format_rfc3339_millis(std::int64_t m) {
  // Floor division without overflow at the ends of the range.
  std::int64_t s = m / 1000, ms = m % 1000;
  if (ms < 0) ms += 1000, --s;
  std::int64_t d = s / 86400, t = s % 86400;
  if (t < 0) t += 86400, --d;
  std::int64_t y;
  unsigned mon, day;
  civil_from_days(d, y, mon, day);
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  char buf[96];
  char ybuf[32];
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
