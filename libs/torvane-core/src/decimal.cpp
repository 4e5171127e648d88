/*
 * Does decimal arithmetic on a 96-bit mantissa with a scale and a sign, so that mantissa 1250 at
 * scale 2 is 12.50. Operands are lifted into a 384-bit Wide and scaled or multiplied there without
 * loss; fit, or round_div directly for division, then narrows the result, rounding half to even.
 * Results are built through from_parts, which checks the ranges and keeps zero unsigned. Failures
 * come back as values: nullopt for unreadable or unrepresentable input, a DecimalError for
 * overflow and division by zero.
 */
#include "torvane/core/decimal.hpp"

#include <charconv>
#include <cstring>

namespace torvane::core {
namespace {

using u64 = std::uint64_t;
using u128 = Decimal::u128;

// Unsigned 384-bit integer, enough for a 96-bit mantissa times 10^56 and
// for any product of two mantissas at any scale.
struct Wide {
  static constexpr int N = 6;
  u64 w[N] = {};

  static Wide of(u128 v) {
    Wide r;
    r.w[0] = static_cast<u64>(v);
    r.w[1] = static_cast<u64>(v >> 64);
    return r;
  }
  bool zero() const {
    for (u64 x : w)
      if (x) return false;
    return true;
  }
  bool fits96() const {
    for (int i = 2; i < N; ++i)
      if (w[i]) return false;
    return (w[1] >> 32) == 0;
  }
  u128 low128() const { return (u128(w[1]) << 64) | w[0]; }
  // Returns false on overflow of 384 bits.
  bool mul_small(u64 m) {
    u64 carry = 0;
    for (u64& x : w) {
      u128 p = u128(x) * m + carry;
      x = static_cast<u64>(p);
      carry = static_cast<u64>(p >> 64);
    }
    return carry == 0;
  }
  bool mul_pow10(unsigned k) {
    while (k >= 19) {
      if (!mul_small(10000000000000000000ull)) return false;
      k -= 19;
    }
    u64 p = 1;
    while (k--) p *= 10;
    return mul_small(p);
  }
  void add(const Wide& b) {
    u64 carry = 0;
    for (int i = 0; i < N; ++i) {
      u128 s = u128(w[i]) + b.w[i] + carry;
      w[i] = static_cast<u64>(s);
      carry = static_cast<u64>(s >> 64);
    }
  }
  void sub(const Wide& b) {  // requires *this >= b
    u64 borrow = 0;
    for (int i = 0; i < N; ++i) {
      u128 d = u128(w[i]) - b.w[i] - borrow;
      w[i] = static_cast<u64>(d);
      // A subtraction that went below zero wraps in 128 bits and leaves the high half non-zero,
      // which marks the borrow.
      borrow = (d >> 64) ? 1 : 0;
    }
  }
  u64 divmod_small(u64 d) {
    u128 rem = 0;
    for (int i = N - 1; i >= 0; --i) {
      u128 cur = (rem << 64) | w[i];
      w[i] = static_cast<u64>(cur / d);
      rem = cur % d;
    }
    return static_cast<u64>(rem);
  }
  void shl1() {
    for (int i = N - 1; i > 0; --i) w[i] = (w[i] << 1) | (w[i - 1] >> 63);
    w[0] <<= 1;
  }
  bool bit(int i) const { return (w[i / 64] >> (i % 64)) & 1; }
  int top_bit() const {
    for (int i = N - 1; i >= 0; --i)
      if (w[i]) return i * 64 + 63 - __builtin_clzll(w[i]);
    return -1;
  }
  friend int cmp(const Wide& a, const Wide& b) {
    for (int i = N - 1; i >= 0; --i)
      if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
  }
};

// Quotient rounded half to even.
Wide round_div(const Wide& n, const Wide& d) {
  // Binary long division, one bit of n at a time from the top. d must not be zero, which div
  // checks and powers of ten ensure. A zero n has no top bit and gives zero.
  Wide q, r;
  for (int i = n.top_bit(); i >= 0; --i) {
    r.shl1();
    if (n.bit(i)) r.w[0] |= 1;
    if (cmp(r, d) >= 0) {
      r.sub(d);
      q.w[i / 64] |= u64(1) << (i % 64);
    }
  }
  Wide twice = r;
  twice.shl1();
  int c = cmp(twice, d);
  // Comparing twice the remainder with d finds the half without a fraction: 25 / 10 leaves 5, a
  // tie, and 2 is even and stays; 35 / 10 ties too, and 3 goes up to 4.
  if (c > 0 || (c == 0 && (q.w[0] & 1))) q.add(Wide::of(1));
  return q;
}

Wide pow10(unsigned k) {
  Wide r = Wide::of(1);
  r.mul_pow10(k);
  return r;
}

// Brings a mantissa at `scale` into range by dropping fraction digits
// (at least `min_drop` of them), rounding once.
tl::expected<Decimal, DecimalError> fit(const Wide& m, unsigned scale, bool negative,
                                        unsigned min_drop = 0) {
  if (min_drop == 0 && m.fits96() && scale <= Decimal::kMaxScale)
    return *Decimal::from_parts(m.low128(), scale, negative);
  // Each try divides the original m again instead of the last quotient, as rounding twice gives
  // wrong digits: 149 less two digits is 1, but by way of 15 it would be 2. Only fraction digits
  // may go, so a value still too wide at scale 0 overflows.
  for (unsigned k = std::max(min_drop, 1u); k <= scale; ++k) {
    Wide q = round_div(m, pow10(k));
    if (q.fits96() && scale - k <= Decimal::kMaxScale)
      return *Decimal::from_parts(q.low128(), scale - k, negative);
  }
  return tl::unexpected(DecimalError::Overflow);
}

}  // namespace

std::optional<Decimal> Decimal::from_parts(u128 mantissa, unsigned scale, bool negative) {
  if (mantissa > kMaxMantissa || scale > kMaxScale) return std::nullopt;
  Decimal d;
  d.lo_ = static_cast<std::uint32_t>(mantissa);
  d.mid_ = static_cast<std::uint32_t>(mantissa >> 32);
  d.hi_ = static_cast<std::uint32_t>(mantissa >> 64);
  d.scale_ = static_cast<std::uint8_t>(scale);
  // A zero drops its sign here, so callers may pass the sign of an operation without testing for a
  // zero result.
  d.negative_ = negative && mantissa != 0;
  return d;
}

Decimal Decimal::from_i64(std::int64_t v) {
  u128 m = v < 0 ? u128(-(v + 1)) + 1 : u128(v);
  return *from_parts(m, 0, v < 0);
}

std::optional<Decimal> Decimal::parse(std::string_view t, Syntax syntax) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || (syntax.plus_sign && t[i] == '+'))) neg = t[i++] == '-';
  std::size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  std::size_t int_digits = i - int_start;
  if (i >= t.size() || t[i] != '.') return std::nullopt;
  ++i;
  std::size_t frac_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  std::size_t frac_digits = i - frac_start;
  if (i != t.size()) return std::nullopt;
  if (syntax.empty_side ? int_digits + frac_digits == 0 : (int_digits == 0 || frac_digits == 0))
    return std::nullopt;
  if (frac_digits > kMaxScale) return std::nullopt;
  u128 m = 0;
  for (std::size_t k = int_start; k < t.size(); ++k) {
    if (t[k] == '.') continue;
    m = m * 10 + static_cast<unsigned>(t[k] - '0');
    // Checked at each digit, so m stays below 2^100 and cannot wrap however long the text is.
    if (m > kMaxMantissa) return std::nullopt;
  }
  return from_parts(m, static_cast<unsigned>(frac_digits), neg);
}

bool Decimal::is_integral() const {
  u128 m = mantissa();
  for (unsigned s = 0; s < scale_; ++s) {
    if (m % 10) return false;
    m /= 10;
  }
  return true;
}

void Decimal::append_to(std::string& out) const {
  char digits[40];
  int n = 0;
  u128 m = mantissa();
  // Digits are collected from the right, then padded so that one stands before the point: mantissa
  // 5 at scale 3 gives 5, 0, 0, 0 and prints as 0.005.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m);
  while (n <= scale_) digits[n++] = '0';
  if (negative_) out += '-';
  for (int i = n - 1; i >= 0; --i) {
    out += digits[i];
    if (i == scale_ && scale_ > 0) out += '.';
  }
}

std::string Decimal::to_string() const {
  std::string s;
  append_to(s);
  return s;
}

double Decimal::to_double() const {
  std::string s = to_string();
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<std::int64_t> Decimal::to_i64() const {
  if (!is_integral()) return std::nullopt;
  u128 m = mantissa();
  for (unsigned s = 0; s < scale_; ++s) m /= 10;
  if (negative_) {
    if (m > u128(1) << 63) return std::nullopt;
    // 2^63 is in range only as a negative number, and negating it as an int64 would overflow, so
    // it gets a case of its own.
    return m == (u128(1) << 63) ? INT64_MIN : -static_cast<std::int64_t>(m);
  }
  if (m > u128(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(m);
}

Decimal Decimal::normalized() const {
  u128 m = mantissa();
  unsigned s = scale_;
  while (s > 0 && m % 10 == 0) m /= 10, --s;
  return *from_parts(m, s, negative_);
}

int Decimal::compare(const Decimal& o) const {
  bool za = is_zero(), zb = o.is_zero();
  if (za && zb) return 0;
  bool na = negative_ && !za, nb = o.negative_ && !zb;
  if (na != nb) return na ? -1 : 1;
  Wide a = Wide::of(mantissa()), b = Wide::of(o.mantissa());
  if (scale_ < o.scale_) a.mul_pow10(o.scale_ - scale_);
  if (o.scale_ < scale_) b.mul_pow10(scale_ - o.scale_);
  int c = cmp(a, b);
  return na ? -c : c;
}

std::size_t Decimal::hash() const {
  // Trailing zeros are dropped first so that 1.5 and 1.50, which compare equal, hash alike.
  Decimal n = normalized();
  u128 m = n.mantissa();
  std::uint64_t h = static_cast<std::uint64_t>(m) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<std::uint64_t>(m >> 64) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= (std::uint64_t(n.scale_) << 1 | (n.negative_ ? 1 : 0)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

Decimal Decimal::negated() const { return *from_parts(mantissa(), scale_, !negative_); }
Decimal Decimal::abs() const { return *from_parts(mantissa(), scale_, false); }

tl::expected<Decimal, DecimalError> Decimal::add(const Decimal& b) const {
  unsigned s = std::max(scale_, b.scale_);
  Wide x = Wide::of(mantissa()), y = Wide::of(b.mantissa());
  x.mul_pow10(s - scale_);
  y.mul_pow10(s - b.scale_);
  if (negative_ == b.negative_) {
    x.add(y);
    return fit(x, s, negative_);
  }
  // With unlike signs the smaller magnitude is taken from the larger, as Wide has no sign: 1.5 +
  // -2.25 is 225 - 150 at scale 2 with b's sign, -0.75.
  if (cmp(x, y) >= 0) {
    x.sub(y);
    return fit(x, s, negative_);
  }
  y.sub(x);
  return fit(y, s, b.negative_);
}

tl::expected<Decimal, DecimalError> Decimal::sub(const Decimal& b) const { return add(b.negated()); }

tl::expected<Decimal, DecimalError> Decimal::mul(const Decimal& b) const {
  // The product is x times the low 64 bits of b's mantissa plus x times the high bits, the latter
  // moved up one word. At most 192 bits result, so nothing is lost before fit rounds once.
  Wide x = Wide::of(mantissa());
  u128 bm = b.mantissa();
  Wide y = x;
  x.mul_small(static_cast<u64>(bm));
  y.mul_small(static_cast<u64>(bm >> 64));
  // y * 2^64
  for (int i = Wide::N - 1; i > 0; --i) y.w[i] = y.w[i - 1];
  y.w[0] = 0;
  x.add(y);
  unsigned s = scale_ + b.scale_;
  return fit(x, s, negative_ != b.negative_, s > kMaxScale ? s - kMaxScale : 0);
}

tl::expected<Decimal, DecimalError> Decimal::div(const Decimal& b) const {
  if (b.is_zero()) return tl::unexpected(DecimalError::DivisionByZero);
  bool neg = negative_ != b.negative_;
  Wide den = Wide::of(b.mantissa());
  den.mul_pow10(scale_);
  // Takes the largest scale whose quotient fits, starting afresh each time so that digits are
  // rounded once. 1 / 4 comes out with trailing zeros, which normalized() strips to 0.25. A
  // quotient too small for the scale becomes zero, not an error.
  for (int s = kMaxScale; s >= 0; --s) {
    Wide num = Wide::of(mantissa());
    num.mul_pow10(b.scale_ + static_cast<unsigned>(s));
    Wide q = round_div(num, den);
    if (q.fits96()) return from_parts(q.low128(), static_cast<unsigned>(s), neg)->normalized();
  }
  return tl::unexpected(DecimalError::Overflow);
}

tl::expected<Decimal, DecimalError> Decimal::pow(std::int64_t e) const {
  std::uint64_t n = e < 0 ? std::uint64_t(-(e + 1)) + 1 : std::uint64_t(e);
  Decimal result = from_i64(1), base = *this;
  // Square and multiply over the bits of n: for 5, binary 101, the result takes base and then
  // base^4. Each mul may round.
  while (n) {
    if (n & 1) {
      auto r = result.mul(base);
      if (!r) return r;
      result = *r;
    }
    n >>= 1;
    // The squaring after the last bit is skipped, since its overflow would fail a result that is
    // already complete.
    if (n) {
      auto b = base.mul(base);
      if (!b) return b;
      base = *b;
    }
  }
  // A negative power is inverted last, so it fails with Overflow when the positive power is out of
  // range and with DivisionByZero when that is zero.
  if (e < 0) return from_i64(1).div(result);
  return result;
}

}  // namespace torvane::core
