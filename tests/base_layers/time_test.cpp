/*
 * Checks the calendar, RFC 3339, display, timestamp and duration functions against fixed examples,
 * and the day count also by a round trip over four centuries. Many DateTime values come from text
 * through at(), so a formatting check that uses it depends on the parser too. Others are built
 * from raw seconds and an offset. The tests share no state and can run in any order.
 */
#include "base/time/time.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace skav::time;

// A failed parse is recorded with its text and gives a default DateTime, so the calling test runs
// on and may report a second mismatch. ASSERT_TRUE cannot stand here, because it needs a function
// that returns void.
DateTime at(const std::string& rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(DateTime{});
}

TEST(CivilDate, DaysRoundTripAcrossEraAndYearEdges) {
  struct Case {
    CivilDate date;
    std::int64_t days;
    unsigned weekday;  // Monday = 0
  };
  // Day 0 is a Thursday, hence weekday 3, and day -1 must give 2, so the weekday may not go
  // negative before 1970. Year 0 exists: the day before 0-01-01 is -1-12-31, one count lower.
  const Case cases[] = {
      {{1970, 1, 1}, 0, 3},       {{1969, 12, 31}, -1, 2}, {{2000, 2, 29}, 11016, 1},  {{2024, 1, 17}, 19739, 2},
      {{1600, 3, 1}, -135080, 2}, {{0, 1, 1}, -719528, 5}, {{-1, 12, 31}, -719529, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.date), c.days) << c.date.year;
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.date.year);
    EXPECT_EQ(back.month, c.date.month);
    EXPECT_EQ(back.day, c.date.day);
    EXPECT_EQ(weekday_from_days(c.days), c.weekday) << c.date.year;
  }
  // Every day over four centuries, both ways.
  for (std::int64_t d = days_from_civil({1800, 1, 1}); d < days_from_civil({2200, 1, 1}); ++d)
    ASSERT_EQ(days_from_civil(civil_from_days(d)), d);
}

TEST(CivilDate, ValidDates) {
  EXPECT_TRUE(is_valid_date(2024, 2, 29));
  EXPECT_FALSE(is_valid_date(2023, 2, 29));
  // A century year is a leap year only when 400 divides it: 1900 is not, 2000 is.
  EXPECT_FALSE(is_valid_date(1900, 2, 29));
  EXPECT_TRUE(is_valid_date(2000, 2, 29));
  EXPECT_FALSE(is_valid_date(2024, 4, 31));
  EXPECT_FALSE(is_valid_date(2024, 0, 1));
  EXPECT_FALSE(is_valid_date(2024, 13, 1));
  EXPECT_FALSE(is_valid_date(2024, 1, 0));
  EXPECT_TRUE(is_valid_date(kMaxYear, 12, 31));
  EXPECT_FALSE(is_valid_date(kMaxYear + 1, 1, 1));
  EXPECT_FALSE(is_valid_date(kMinYear - 1, 12, 31));
}

TEST(DateTimeText, Rfc3339AndDisplayForms) {
  EXPECT_EQ(to_rfc3339(at("2025-03-04T10:20:30+01:00")), "2025-03-04T10:20:30+01:00");
  // The fraction is written in groups of three digits: .120 keeps its zero, .000120 needs six
  // digits, and a tenth digit is cut off. Z comes back as +00:00.
  EXPECT_EQ(to_rfc3339(at("2025-03-04T10:20:30.120Z")), "2025-03-04T10:20:30.120+00:00");
  EXPECT_EQ(to_rfc3339(at("2025-03-04T10:20:30.000120Z")), "2025-03-04T10:20:30.000120+00:00");
  EXPECT_EQ(to_rfc3339(at("2025-03-04T10:20:30.1234567891Z")), "2025-03-04T10:20:30.123456789+00:00");
  EXPECT_EQ(to_display(at("2025-03-04T00:00:00-09:30")), "2025-03-04 00:00:00 -09:30");
  // Offsets with seconds show them in the display form only.
  DateTime odd{0, 0, 3600 + 61};
  // The offset of 3661 seconds is 1 h, 1 min and 1 s. The RFC 3339 form drops the last second from
  // the offset but not from the clock time, so that text names an instant one second later.
  EXPECT_EQ(to_display(odd), "1970-01-01 01:01:01 +01:01:01");
  EXPECT_EQ(to_rfc3339(odd), "1970-01-01T01:01:01+01:01");
  for (const char* bad : {"2024-01-15T25:00:00Z", "2024-01-15T10:00:00", "2024-01-15T10:00:00+1:00",
                          "2024-01-15T10:00:00.Z", "2024-13-01T00:00:00Z", "24-01-15T10:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
  // Equality goes by the instant and not by the offset.
  EXPECT_EQ(at("2024-01-15T10:00:00+01:00"), at("2024-01-15T09:00:00Z"));
}

TEST(DateTimeText, YearsOutsideFourDigitsCarryASign) {
  const DateTime early{days_from_civil({-1, 12, 31}) * 86400, 0, 0};
  EXPECT_EQ(to_rfc3339(early), "-0001-12-31T00:00:00+00:00");
  const DateTime late{days_from_civil({10000, 1, 1}) * 86400, 0, 0};
  EXPECT_EQ(to_rfc3339(late), "+10000-01-01T00:00:00+00:00");
}

TEST(DateTime, ArithmeticStaysInRange) {
  const DateTime t = at("2024-01-15T10:00:00+05:30");
  auto later = add_seconds(t, 86400);
  ASSERT_TRUE(later);
  EXPECT_EQ(to_rfc3339(*later), "2024-01-16T10:00:00+05:30");
  EXPECT_FALSE(add_seconds(t, INT64_MAX).has_value());
  // The range applies to the UTC instant: 23:59:59 at -01:00 is already 00:59:59 in the year after
  // kMaxYear, while at +01:00 it is 22:59:59 on the same day.
  EXPECT_FALSE(from_local({kMaxYear, 12, 31}, 23, 59, 59, 0, -3600).has_value());
  EXPECT_TRUE(from_local({kMaxYear, 12, 31}, 23, 59, 59, 0, 3600).has_value());
  EXPECT_FALSE(from_local({2023, 2, 29}, 0, 0, 0, 0, 0).has_value());
  // In UTC this is still 23:30 on 29 February, so local_date() has to apply the offset to reach
  // March.
  EXPECT_EQ(at("2024-03-01T00:30:00+01:00").local_date().month, 3u);
}

TEST(UtcTimestamp, WholeSecondsInUtc) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(1709251199), "2024-02-29T23:59:59Z");
  // Times before 1970 are shown as the epoch itself.
  EXPECT_EQ(utc_timestamp(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(1797244619), "2026-12-14T10:36:59Z");
  EXPECT_EQ(utc_timestamp(1797244619 + 3600), "2026-12-14T11:36:59Z");
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
}

TEST(Durations, UnitsBareNumbersAndReasons) {
  struct Case {
    const char* text;
    std::uint64_t seconds;
    const char* reason;  // nullptr: accepted
  };
  const Case cases[] = {
      {"72", 72 * 60, nullptr},
      {"90s", 90, nullptr},
      {"2m", 120, nullptr},
      {"+5h", 18000, nullptr},
      {" 2 d ", 172800, nullptr},
      {"", 0, "empty duration"},
      {"5H", 0, "non-numeric quantity"},
      {"-1", 0, "non-numeric quantity"},
      {"99999999999999999999", 0, "non-numeric quantity"},
      {"999999999999999999d", 0, "duration overflow"},
  };
  for (const Case& c : cases) {
    // The second argument is what a number without a unit is multiplied by, so "72" gives 72 * 60
    // = 4320. Twenty nines do not fit 64 bits and fail as a quantity; eighteen nines fit, and
    // overflow only when multiplied by the seconds in a day.
    auto r = parse_duration_seconds(c.text, 60);
    if (!c.reason) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.reason) << c.text;
    }
  }
}

}  // namespace
