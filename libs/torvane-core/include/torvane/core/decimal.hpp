#pragma once
// A fixed-size exact decimal: a sign, a 96-bit mantissa and a power-of-ten
// scale from 0 to 28 (value = mantissa / 10^scale). Every operation reports
// a result it cannot hold instead of wrapping.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace torvane::core {

enum class DecimalError { Overflow, DivisionByZero };

// How strict a text reader is; every form needs at least one digit.
struct DecimalSyntax {
  bool plus_sign;   // a leading "+" is allowed
  bool empty_side;  // "1." and ".5" are allowed
};

class Decimal {
 public:
  static constexpr unsigned kMaxScale = 28;
  using u128 = unsigned __int128;
  static constexpr u128 kMaxMantissa = (u128(1) << 96) - 1;

  using Syntax = DecimalSyntax;
  static constexpr Syntax kStrict{false, false};  // -?\d+\.\d+
  static constexpr Syntax kLenient{true, true};   // [+-]?\d*\.\d*

  Decimal() = default;  // zero
  // Nothing when the mantissa exceeds 96 bits or the scale exceeds 28.
  static std::optional<Decimal> from_parts(u128 mantissa, unsigned scale, bool negative);
  static Decimal from_i64(std::int64_t v);
  // Reads a number with a decimal point; nothing when the text is not of the
  // syntax or the value does not fit.
  static std::optional<Decimal> parse(std::string_view text, Syntax syntax = kStrict);

  u128 mantissa() const { return (u128(hi_) << 64) | (u128(mid_) << 32) | lo_; }
  unsigned scale() const { return scale_; }
  bool negative() const { return negative_; }
  bool is_zero() const { return lo_ == 0 && mid_ == 0 && hi_ == 0; }
  bool is_integral() const;

  // The digits with the decimal's own scale: 1.50 stays 1.50.
  std::string to_string() const;
  void append_to(std::string& out) const;
  // The nearest double to the decimal's exact value.
  double to_double() const;
  // The integer value when the decimal is integral and fits.
  std::optional<std::int64_t> to_i64() const;
  // Trailing zeros of the fraction removed.
  Decimal normalized() const;

  int compare(const Decimal& other) const;  // by value: 1.0 equals 1.00
  std::size_t hash() const;                 // equal values hash alike

  Decimal negated() const;
  Decimal abs() const;
  tl::expected<Decimal, DecimalError> add(const Decimal& b) const;
  tl::expected<Decimal, DecimalError> sub(const Decimal& b) const;
  tl::expected<Decimal, DecimalError> mul(const Decimal& b) const;
  // Rounded half to even at the largest scale the quotient fits, then normalised.
  tl::expected<Decimal, DecimalError> div(const Decimal& b) const;
  // Repeated squaring; a negative exponent takes the reciprocal.
  tl::expected<Decimal, DecimalError> pow(std::int64_t exponent) const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.compare(b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.compare(b) < 0; }

 private:
  std::uint32_t lo_ = 0, mid_ = 0, hi_ = 0;
  std::uint8_t scale_ = 0;
  bool negative_ = false;
};

}  // namespace torvane::core
