/*
 * Checks the conversion between RFC 3339 text and signed milliseconds since 1970 in both
 * directions, first on fixed values and then by a round trip over pseudo-random instants.
 */
#include <gtest/gtest.h>

#include <random>

#include "torvane/core/time.hpp"

using namespace torvane::core::time;

TEST(Rfc3339, ReadsInstantsToMilliseconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-02T00:00:00Z", 86400000},
      {"1970-01-02T01:00:00+01:00", 86400000},
      {"1970-01-01T00:00:00.0019Z", 1},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-06-01T00:00:00Z", 1717200000000},
      {"2024-06-01t00:00:00z", 1717200000000},
      {"2024-06-01 00:00:00-00:30", 1717201800000},
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"+10000-01-01T00:00:00.000Z", 253402300800000},
      {"-0001-01-01T00:00:00.000Z", -62198755200000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"+999-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
  };
  // Digits after the third decimal are cut, not rounded, so .0019 gives 1. An offset is
  // subtracted: 00:00 at -00:30 is 00:30 UTC, 1800000 ms later. Years beyond four digits need a
  // sign.
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339_millis(c.text), c.ms) << c.text;
}

TEST(Rfc3339, WritesMillisecondsInTheFullYearRange) {
  EXPECT_EQ(format_rfc3339_millis(1000000000), "1970-01-12T13:46:40.000Z");
  EXPECT_EQ(format_rfc3339_millis(-1000000000), "1969-12-20T10:13:20.000Z");
  EXPECT_EQ(format_rfc3339_millis(1717200000000), "2024-06-01T00:00:00.000Z");
  // Instants before 1970 must round down to the previous day, so -1 is its last millisecond.
  EXPECT_EQ(format_rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339_millis(253402300800000), "+10000-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_millis(-62198755200000), "-0001-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_millis(INT64_MAX), std::nullopt);
  EXPECT_EQ(format_rfc3339_millis(INT64_MIN), std::nullopt);
}

TEST(Rfc3339, EveryWrittenDateReadsBack) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> any(-8210266876800000, 8210266876799999);
  for (int i = 0; i < 20000; ++i) {
    // Even rounds stay within about 6,300 years of 1970, a span the wide range would seldom hit.
    // The remainder is taken unsigned and cast before the subtraction, so it can go negative.
    std::int64_t ms = i % 2 ? any(rng) : static_cast<std::int64_t>(rng() % 400000000000000) - 200000000000000;
    auto text = format_rfc3339_millis(ms);
    ASSERT_TRUE(text) << ms;
    EXPECT_EQ(parse_rfc3339_millis(*text), ms) << *text;
  }
}
