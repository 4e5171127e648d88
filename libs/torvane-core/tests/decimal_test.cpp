/*
 * Checks how Decimal reads, writes, compares and calculates. Most values enter as text, and
 * results are compared as text where the scale matters, because equality ignores it. Operations
 * that can fail hand back either a Decimal or a DecimalError.
 */
#include <gtest/gtest.h>

#include "torvane/core/decimal.hpp"

using torvane::core::Decimal;
using torvane::core::DecimalError;

namespace {
// Parses leniently, so that a whole number can be given with a trailing point. A refused string is
// reported and replaced by a default Decimal, so the test goes on.
Decimal D(const char* s) {
  auto d = Decimal::parse(s, Decimal::kLenient);
  EXPECT_TRUE(d) << s;
  return d.value_or(Decimal());
}
}  // namespace

// Strict syntax wants digits on both sides of the point and no plus sign. Lenient syntax relaxes
// this but still needs the point, so "12" is refused. Leading zeros and the sign of zero are lost,
// trailing fraction zeros are kept. The largest magnitude is 2^96 - 1, so one more is refused.
TEST(Decimal, ReadsAndWritesWithItsOwnScale) {
  struct Case {
    const char* in;
    Decimal::Syntax syntax;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"1.50", Decimal::kStrict, "1.50"},
      {"-3.14", Decimal::kStrict, "-3.14"},
      {"0007.0", Decimal::kStrict, "7.0"},
      {"-0.0", Decimal::kStrict, "0.0"},
      {"1.", Decimal::kStrict, nullptr},
      {".5", Decimal::kStrict, nullptr},
      {"+1.5", Decimal::kStrict, nullptr},
      {"1.", Decimal::kLenient, "1"},
      {".5", Decimal::kLenient, "0.5"},
      {"+1.5", Decimal::kLenient, "1.5"},
      {".", Decimal::kLenient, nullptr},
      {"12", Decimal::kLenient, nullptr},
      {"1.5x", Decimal::kLenient, nullptr},
      {"79228162514264337593543950335.0", Decimal::kStrict, nullptr},  // scale 1 leaves too many digits
      {"79228162514264337593543950335.", Decimal::kLenient, "79228162514264337593543950335"},
      {"79228162514264337593543950336.", Decimal::kLenient, nullptr},
      {"0.0000000000000000000000000001", Decimal::kStrict, "0.0000000000000000000000000001"},
      {"0.00000000000000000000000000001", Decimal::kStrict, nullptr},  // scale 29
  };
  for (const Case& c : cases) {
    auto d = Decimal::parse(c.in, c.syntax);
    if (!c.out) {
      EXPECT_FALSE(d) << c.in;
    } else {
      ASSERT_TRUE(d) << c.in;
      EXPECT_EQ(d->to_string(), c.out);
    }
  }
}

TEST(Decimal, ComparesAndHashesByValue) {
  EXPECT_EQ(D("1.0"), D("1.00"));
  // Values that compare equal must hash alike despite their different scales, or a hash table
  // could keep both.
  EXPECT_EQ(D("1.0").hash(), D("1.00").hash());
  EXPECT_EQ(D("-0.0"), D("0.000"));
  EXPECT_LT(D("-2.5"), D("-2.25"));
  EXPECT_LT(D("0.1"), D("0.11"));
  EXPECT_EQ(Decimal::from_i64(-7), D("-7.0"));
  EXPECT_EQ(Decimal::from_i64(INT64_MIN).to_string(), "-9223372036854775808");
  EXPECT_EQ(D("42.000").to_i64(), 42);
  // A fraction other than zero gives no integer; it is not rounded away.
  EXPECT_FALSE(D("42.5").to_i64());
  EXPECT_DOUBLE_EQ(D("0.1").to_double(), 0.1);
}

TEST(Decimal, ArithmeticReportsWhatDoesNotFit) {
  EXPECT_EQ(D("1.5").add(D("2.25"))->to_string(), "3.75");
  EXPECT_EQ(D("1.5").sub(D("2.25"))->to_string(), "-0.75");
  // The scales add up in a product, so one place times one place keeps two.
  EXPECT_EQ(D("1.5").mul(D("-2.0"))->to_string(), "-3.00");
  EXPECT_EQ(Decimal::from_i64(7).div(Decimal::from_i64(2))->to_string(), "3.5");
  EXPECT_EQ(Decimal::from_i64(1).div(Decimal::from_i64(4))->to_string(), "0.25");
  EXPECT_EQ(Decimal::from_i64(1).div(Decimal::from_i64(3))->to_string(), "0.3333333333333333333333333333");
  // The 28th place is rounded, not cut, hence the final 7.
  EXPECT_EQ(Decimal::from_i64(2).div(Decimal::from_i64(3))->to_string(), "0.6666666666666666666666666667");
  EXPECT_EQ(Decimal::from_i64(1).div(Decimal()).error(), DecimalError::DivisionByZero);
  Decimal max = D("79228162514264337593543950335.");
  EXPECT_EQ(max.add(Decimal::from_i64(1)).error(), DecimalError::Overflow);
  EXPECT_EQ(max.mul(Decimal::from_i64(2)).error(), DecimalError::Overflow);
  // Precision beyond 28 places is rounded away instead of failing.
  EXPECT_EQ(D("0.0000000000000000000000000001").mul(D("0.5"))->to_string(), "0.0000000000000000000000000000");
  EXPECT_EQ(D("1.1").pow(2)->to_string(), "1.21");
  EXPECT_EQ(Decimal::from_i64(2).pow(-2)->to_string(), "0.25");
  // A negative exponent means a reciprocal, so a zero base is reported as a division by zero.
  EXPECT_EQ(Decimal().pow(-1).error(), DecimalError::DivisionByZero);
}
