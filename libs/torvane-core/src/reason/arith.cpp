/*
 * Evaluates arithmetic expressions over variable bindings and decides comparison and binding goals
 * with the results. Bindings keeps three vectors sorted by symbol, which its lookup, equality and
 * hash all depend on. eval walks an expression tree recursively, reading variables from Bindings,
 * and passes operand values to the n-ary, binary or absolute-value code, where promote_pair brings
 * mixed kinds to a common one. Failures travel upwards as ArithError values, and the first one met
 * ends the evaluation. eval_builtin sits on top and returns success or failure together with the
 * bindings to carry on with.
 */
#include "torvane/core/reason/arith.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "torvane/core/hash.hpp"
#include "torvane/core/intern.hpp"
#include "value_hash.hpp"

namespace torvane::core {

// ---- bindings ----------------------------------------------------------

namespace {
// Binary search, so the vector must be sorted by symbol. The result points into the vector, so a
// later insert into the same vector can invalidate it. An absent symbol gives null.
template <class T>
const T* find_in(const std::vector<std::pair<Symbol, T>>& m, Symbol var) {
  auto it = std::lower_bound(m.begin(), m.end(), var, [](const auto& e, Symbol s) { return e.first < s; });
  return it != m.end() && it->first == var ? &it->second : nullptr;
}
// Inserts at the lower bound, which keeps the order find_in needs. The first binding wins: a
// symbol already present leaves the vector untouched and returns false.
template <class T>
bool insert_in(std::vector<std::pair<Symbol, T>>& m, Symbol var, T v) {
  auto it = std::lower_bound(m.begin(), m.end(), var, [](const auto& e, Symbol s) { return e.first < s; });
  if (it != m.end() && it->first == var) return false;
  m.insert(it, {var, std::move(v)});
  return true;
}
std::uint64_t point_hash(const TimePoint& p) {
  return mix64(static_cast<std::uint64_t>(p.kind()) * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(p.millis()));
}
}  // namespace

const Value* Bindings::value(Symbol var) const { return find_in(values_, var); }
const TimePoint* Bindings::point(Symbol var) const { return find_in(points_, var); }
const Interval* Bindings::interval(Symbol var) const { return find_in(intervals_, var); }
bool Bindings::bind_value(Symbol var, Value v) { return insert_in(values_, var, std::move(v)); }
bool Bindings::bind_point(Symbol var, TimePoint p) { return insert_in(points_, var, p); }
bool Bindings::bind_interval(Symbol var, Interval i) { return insert_in(intervals_, var, i); }

// Numbers are hashed through double so that equal values of different kinds agree: Integer 2,
// Decimal 2.0 and Float 2.0 all hash the bits of 2.0. Integers beyond 2^53 may round to the same
// double, which costs a collision but does not break equality. Symbols hash by their id instead.
std::size_t numeric_value_hash(const Value& v) {
  double d = 0;
  switch (v.kind()) {
    case Value::Kind::Symbol: return static_cast<std::size_t>(mix64(0xA5A5A5A5ull ^ (std::uint64_t(v.as_symbol()) << 8)));
    case Value::Kind::Integer: d = static_cast<double>(v.as_integer()); break;
    case Value::Kind::Decimal: d = v.as_decimal().to_double(); break;
    case Value::Kind::Float: d = v.as_float(); break;
  }
  if (d == 0) d = 0;  // -0 and 0 are equal
  return static_cast<std::size_t>(mix64(std::bit_cast<std::uint64_t>(d)));
}

using reason_detail::exact_value_hash;

// Each step feeds the previous hash into the next, so the result depends on the order of entries.
// The sorted vectors make that order independent of the order in which variables were bound.
std::size_t Bindings::hash() const {
  std::uint64_t h = 0x51ED27ull;
  for (const auto& [s, v] : values_) h = mix64(h ^ (s + exact_value_hash(v)));
  for (const auto& [s, p] : points_) h = mix64(h ^ (s * 31 + point_hash(p)));
  // The start is weighted by 3 and the end is not, so intervals with their endpoints swapped
  // normally hash differently.
  for (const auto& [s, i] : intervals_) h = mix64(h ^ (s * 37 + point_hash(i.start) * 3 + point_hash(i.end)));
  return static_cast<std::size_t>(h);
}

// Comparing element by element is enough because both sides are sorted: the same bindings made in
// another order still line up.
bool operator==(const Bindings& a, const Bindings& b) {
  return a.values_ == b.values_ && a.points_ == b.points_ && a.intervals_ == b.intervals_;
}

std::string ArithError::display() const {
  switch (kind) {
    case Kind::DivisionByZero: return "division by zero";
    case Kind::IntegerOverflow: return "integer overflow";
    case Kind::DecimalOverflow: return "decimal overflow";
    case Kind::UnboundVariable: return "unbound variable " + std::string(intern::resolve(variable));
    case Kind::TypeError: return "type error in " + operation + ": expected " + expected + ", found " + found;
    case Kind::NonFinite: return "non-finite number";
  }
  return "arithmetic error";
}

namespace arith {
namespace {

using Num = NumericValue;
using Result = tl::expected<Num, ArithError>;

// For the kinds that need no detail; the variable and the three texts stay empty. TypeError and
// UnboundVariable are built separately because display reads those fields.
ArithError err(ArithError::Kind k) { return ArithError{k, 0, {}, {}, {}}; }
tl::unexpected<ArithError> fail(ArithError::Kind k) { return tl::unexpected(err(k)); }
tl::unexpected<ArithError> type_error(std::string op, std::string expected, std::string found) {
  return tl::unexpected(ArithError{ArithError::Kind::TypeError, 0, std::move(op), std::move(expected), std::move(found)});
}

// Any decimal error other than division by zero is reported as DecimalOverflow.
Result from_decimal(tl::expected<Decimal, DecimalError> r) {
  if (r) return Num::decimal(*r);
  return fail(r.error() == DecimalError::DivisionByZero ? ArithError::Kind::DivisionByZero
                                                         : ArithError::Kind::DecimalOverflow);
}

// Gate for computed floats: infinity and NaN become NonFinite errors here, so 1e308 * 10 fails
// instead of yielding infinity.
Result finite(double d) {
  if (!std::isfinite(d)) return fail(ArithError::Kind::NonFinite);
  return Num::floating(d);
}

// Integers above 2^53 in magnitude may lose their low digits here.
double as_double(const Num& n) {
  switch (n.kind()) {
    case Num::Kind::Integer: return static_cast<double>(n.as_integer());
    case Num::Kind::Decimal: return n.as_decimal().to_double();
    case Num::Kind::Float: return n.as_float();
  }
  return 0;
}

std::string_view variant_name(const Num& n) {
  switch (n.kind()) {
    case Num::Kind::Integer: return "Integer";
    case Num::Kind::Decimal: return "Decimal";
    case Num::Kind::Float: return "Float";
  }
  return "";
}

// The decimal nearest to a finite double, rounded to the largest scale the
// type holds; nothing when the integer part does not fit.
std::optional<Decimal> decimal_from_double(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return Decimal();
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as the same
  // double, at most 17 of them. So 0.15 becomes 1.5e-01 and later the exact decimal 0.15, not the
  // longer binary expansion.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  std::size_t e = s.find('e');
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars does not accept a leading plus, which to_chars writes for exponents of zero or
  // more.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // For 1.5e-01 the digits are 15 and exp is -1, so shift is -1 - 2 + 1 = -2, and 15 * 10^-2 =
  // 0.15.
  int shift = exp - static_cast<int>(digits.size()) + 1;  // value = digits * 10^shift
  Decimal::u128 m = 0;
  if (shift >= 0) {
    // Limits the number to 29 digits before multiplying, so m cannot overflow its 128 bits. 1e28
    // counts 1 + 28 = 29 and goes on to from_parts; 1e29 counts 30 and is refused.
    if (digits.size() + static_cast<std::size_t>(shift) > 29) return std::nullopt;
    for (char c : digits) m = m * 10 + static_cast<unsigned>(c - '0');
    for (int i = 0; i < shift; ++i) m *= 10;
    return Decimal::from_parts(m, 0, neg);
  }
  int scale = -shift;
  if (scale > static_cast<int>(Decimal::kMaxScale)) {
    int drop = scale - static_cast<int>(Decimal::kMaxScale);
    // With more digits to drop than exist, the value is under a tenth of the smallest unit and
    // rounds to zero. When the counts are equal, keep is 0 and the first digit alone decides
    // between zero and one unit.
    if (drop > static_cast<int>(digits.size())) return Decimal();
    std::size_t keep = digits.size() - static_cast<std::size_t>(drop);
    // The first dropped digit decides, and a half rounds away from zero: digits 15 with one to
    // drop keep 1, see the 5 and become 2.
    bool up = digits[keep] >= '5';
    for (std::size_t i = 0; i < keep; ++i) m = m * 10 + static_cast<unsigned>(digits[i] - '0');
    if (up) ++m;
    scale = static_cast<int>(Decimal::kMaxScale);
  } else {
    for (char c : digits) m = m * 10 + static_cast<unsigned>(c - '0');
  }
  auto d = Decimal::from_parts(m, static_cast<unsigned>(scale), neg);
  if (!d) return std::nullopt;
  return d->normalized();
}

// Square and multiply, taking the exponent's bits from the lowest up. For 3^5 the result goes 1,
// 3, 243 while b goes 3, 9, 81. An exponent of 0 gives 1 for every base, including 0.
Result int_pow(std::int64_t base, std::int64_t exp) {  // exp >= 0
  std::int64_t result = 1, b = base;
  bool overflow_b = false;
  while (exp > 0) {
    if (exp & 1) {
      if (overflow_b || __builtin_mul_overflow(result, b, &result)) return fail(ArithError::Kind::IntegerOverflow);
    }
    exp >>= 1;
    // No squaring after the last bit, since its result would go unused and could overflow for
    // nothing: 2^32 ends with b = 2^32, and squaring that would not fit. An overflow before then
    // is remembered, and the next set bit reports it.
    if (exp > 0 && !overflow_b && __builtin_mul_overflow(b, b, &b)) overflow_b = true;
  }
  return Num::integer(result);
}

Result decimal_int_pow(const Decimal& base, std::int64_t exp) { return from_decimal(base.pow(exp)); }

// Integral exponents stay in decimal arithmetic. Fractional ones go through floating point, so
// their result is an approximation turned back into a decimal: 2.25 ** 0.5 gives 1.5.
Result decimal_pow(const Decimal& base, const Decimal& exp) {
  if (exp.is_integral()) {
    auto e = exp.to_i64();
    if (!e) return fail(ArithError::Kind::DecimalOverflow);
    return decimal_int_pow(base, *e);
  }
  // The is_zero test lets a zero that carries a minus sign through to the zero case below.
  if (base.negative() && !base.is_zero())
    return type_error("**", "non-negative base", "negative base with fractional exponent");
  if (base.is_zero()) {
    if (exp.negative()) return fail(ArithError::Kind::DivisionByZero);
    return Num::decimal(Decimal());
  }
  long double r = std::pow(static_cast<long double>(base.to_double()), static_cast<long double>(exp.to_double()));
  // An infinite power yields no decimal here, so it surfaces as DecimalOverflow rather than
  // NonFinite.
  auto d = decimal_from_double(static_cast<double>(r));
  if (!d) return fail(ArithError::Kind::DecimalOverflow);
  return Num::decimal(*d);
}

// One float operand makes the whole power a float. Two integers give an integer for exponents of 0
// or more and a decimal for negative ones: 2 ** -3 computes 2^3 = 8, then 1 / 8 = 0.125. The other
// mixes are computed as decimals.
Result power(const Num& l, const Num& r) {
  using K = Num::Kind;
  if (l.kind() == K::Float || r.kind() == K::Float) return finite(std::pow(as_double(l), as_double(r)));
  if (l.kind() == K::Integer && r.kind() == K::Integer) {
    std::int64_t b = l.as_integer(), e = r.as_integer();
    if (e >= 0) return int_pow(b, e);
    if (b == 0) return fail(ArithError::Kind::DivisionByZero);
    // The magnitude of the most negative exponent does not fit; its power
    // overflows for every base but 1 and -1, which the halved form handles.
    std::uint64_t mag = e == INT64_MIN ? (std::uint64_t(1) << 63) : static_cast<std::uint64_t>(-e);
    // 2^63 is even, so a base of -1 gives 1 just as a base of 1 does. Base 0 has already been
    // turned away.
    Result p = mag > static_cast<std::uint64_t>(INT64_MAX)
                   ? (b == 1 || b == -1 ? Result(Num::integer(1)) : Result(fail(ArithError::Kind::IntegerOverflow)))
                   : int_pow(b, static_cast<std::int64_t>(mag));
    if (!p) return p;
    return from_decimal(Decimal::from_i64(1).div(Decimal::from_i64(p->as_integer())));
  }
  Decimal base = l.kind() == K::Integer ? Decimal::from_i64(l.as_integer()) : l.as_decimal();
  if (r.kind() == K::Integer) return decimal_int_pow(base, r.as_integer());
  return decimal_pow(base, r.as_decimal());
}

// -1, 0 or 1; NonFinite for unordered floats.
tl::expected<int, ArithError> order(const Num& a0, const Num& b0) {
  // An integer against a float is compared as two doubles, so integers beyond 2^53 can compare
  // equal to a float they differ from slightly.
  auto [a, b] = promote_pair(a0, b0);
  switch (a.kind()) {
    case Num::Kind::Integer: return a.as_integer() < b.as_integer() ? -1 : a.as_integer() > b.as_integer() ? 1 : 0;
    case Num::Kind::Decimal: {
      int c = a.as_decimal().compare(b.as_decimal());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case Num::Kind::Float: {
      double x = a.as_float(), y = b.as_float();
      if (x < y) return -1;
      if (x > y) return 1;
      if (x == y) return 0;
      return tl::unexpected(err(ArithError::Kind::NonFinite));
    }
  }
  return 0;
}

// One step of a left fold. The result takes the wider kind of the two, so the running value can
// move from integer to decimal to float but never back. Min and Max do not come here; eval_nary
// settles them itself.
Result fold_step(NaryOp op, const Num& acc0, const Num& next0) {
  auto [a, b] = promote_pair(acc0, next0);
  switch (a.kind()) {
    case Num::Kind::Integer: {
      std::int64_t x = a.as_integer(), y = b.as_integer(), r = 0;
      bool o = false;
      switch (op) {
        case NaryOp::Add: o = __builtin_add_overflow(x, y, &r); break;
        case NaryOp::Sub: o = __builtin_sub_overflow(x, y, &r); break;
        case NaryOp::Mul: o = __builtin_mul_overflow(x, y, &r); break;
        case NaryOp::Div:
          if (y == 0) return fail(ArithError::Kind::DivisionByZero);
          // Integer division leaves the integers even when it is exact: 7 / 2 gives Decimal 3.5
          // and 6 / 2 gives Decimal 3. Later steps of the fold then run on decimals.
          return from_decimal(Decimal::from_i64(x).div(Decimal::from_i64(y)));
        default: break;
      }
      if (o) return fail(ArithError::Kind::IntegerOverflow);
      return Num::integer(r);
    }
    case Num::Kind::Decimal: {
      const Decimal &x = a.as_decimal(), &y = b.as_decimal();
      switch (op) {
        case NaryOp::Add: return from_decimal(x.add(y));
        case NaryOp::Sub: return from_decimal(x.sub(y));
        case NaryOp::Mul: return from_decimal(x.mul(y));
        case NaryOp::Div:
          if (y.is_zero()) return fail(ArithError::Kind::DivisionByZero);
          return from_decimal(x.div(y));
        default: break;
      }
      break;
    }
    case Num::Kind::Float: {
      double x = a.as_float(), y = b.as_float();
      switch (op) {
        case NaryOp::Add: return finite(x + y);
        case NaryOp::Sub: return finite(x - y);
        case NaryOp::Mul: return finite(x * y);
        case NaryOp::Div:
          // Tested before dividing so that a zero divisor, -0 included, reports DivisionByZero and
          // not the NonFinite that finite would return.
          if (y == 0) return fail(ArithError::Kind::DivisionByZero);
          return finite(x / y);
        default: break;
      }
      break;
    }
  }
  return a;
}

// The one-operand forms: minus negates, divide takes the reciprocal, and the other operators
// return the operand unchanged.
Result unary_nary(NaryOp op, const Num& v) {
  switch (op) {
    case NaryOp::Sub:
      switch (v.kind()) {
        case Num::Kind::Integer:
          // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
          if (v.as_integer() == INT64_MIN) return fail(ArithError::Kind::IntegerOverflow);
          return Num::integer(-v.as_integer());
        case Num::Kind::Decimal: return Num::decimal(v.as_decimal().negated());
        case Num::Kind::Float: return Num::floating(-v.as_float());
      }
      break;
    case NaryOp::Div:
      switch (v.kind()) {
        case Num::Kind::Integer:
          if (v.as_integer() == 0) return fail(ArithError::Kind::DivisionByZero);
          return from_decimal(Decimal::from_i64(1).div(Decimal::from_i64(v.as_integer())));
        case Num::Kind::Decimal:
          if (v.as_decimal().is_zero()) return fail(ArithError::Kind::DivisionByZero);
          return from_decimal(Decimal::from_i64(1).div(v.as_decimal()));
        case Num::Kind::Float:
          if (v.as_float() == 0) return fail(ArithError::Kind::DivisionByZero);
          return finite(1.0 / v.as_float());
      }
      break;
    default: break;
  }
  return v;
}

Result eval_nary(const ArithExpr& e, const Bindings& b) {
  NaryOp op = e.nary_op();
  const auto& xs = e.operands();
  // An empty sum or product yields its neutral element. The other operators have none and report a
  // type error.
  if (xs.empty()) {
    if (op == NaryOp::Add) return Num::integer(0);
    if (op == NaryOp::Mul) return Num::integer(1);
    return type_error(std::string(op_text(op)), "1+ arguments", "0 arguments");
  }
  Result acc = eval(xs[0], b);
  if (!acc) return acc;
  // Must come before the loop, which would otherwise return a lone operand as it is and ignore the
  // negation or reciprocal.
  if (xs.size() == 1) return unary_nary(op, *acc);
  Num running = *acc;
  for (std::size_t i = 1; i < xs.size(); ++i) {
    Result next = eval(xs[i], b);
    if (!next) return next;
    if (op == NaryOp::Min || op == NaryOp::Max) {
      // The winner is kept in its promoted form, so the minimum of Integer 1 and Float 2.5 is
      // Float 1.0. On a tie the running value stays. A NaN makes order fail, which ends the
      // evaluation.
      auto [a, n] = promote_pair(running, *next);
      auto c = order(a, n);
      if (!c) return tl::unexpected(c.error());
      running = (op == NaryOp::Min ? *c > 0 : *c < 0) ? n : a;
      continue;
    }
    Result r = fold_step(op, running, *next);
    if (!r) return r;
    running = *r;
  }
  return running;
}

// Both operands are evaluated before the operator is looked at, so an error inside either one
// comes before a type error. Pow takes every numeric kind; the other operators accept integers
// only.
Result eval_binary(const ArithExpr& e, const Bindings& b) {
  const auto& xs = e.operands();
  Result l = eval(xs[0], b);
  if (!l) return l;
  Result r = eval(xs[1], b);
  if (!r) return r;
  BinaryOp op = e.binary_op();
  if (op == BinaryOp::Pow) return power(*l, *r);
  std::string name(op_text(op));
  if (l->kind() != Num::Kind::Integer) return type_error(name, "Integer", std::string(variant_name(*l)));
  if (r->kind() != Num::Kind::Integer) return type_error(name, "Integer", std::string(variant_name(*r)));
  std::int64_t x = l->as_integer(), y = r->as_integer();
  if (y == 0) return fail(ArithError::Kind::DivisionByZero);
  // The quotient 2^63 does not fit, and C++ leaves both / and % undefined for this pair, so the
  // remainder form reports overflow too.
  if (x == INT64_MIN && y == -1) return fail(ArithError::Kind::IntegerOverflow);
  std::int64_t q = x / y, m = x % y;
  // C++ division truncates towards zero. For -7 and 2 it gives q = -3 and m = -1; the signs of m
  // and y differ, so they become -4 and 1, and -4 * 2 + 1 is still -7. The remainder thus takes
  // the divisor's sign.
  if (m != 0 && ((m < 0) != (y < 0))) {  // floor towards negative infinity
    q -= 1;
    m += y;
  }
  return Num::integer(op == BinaryOp::IntDiv ? q : m);
}

// Reads a symbol's name as a number: an integer, else a decimal, else a
// finite double.
std::optional<Num> number_from_name(std::string_view n) {
  std::string_view digits = n;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // A run of digits too long for 64 bits, such as 9223372036854775808, fails the from_chars check
  // and falls through to the decimal attempt.
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t v = 0;
    std::string_view t = n[0] == '+' ? n.substr(1) : n;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Num::integer(v);
  }
  if (auto d = Decimal::parse(n, Decimal::kLenient)) return Num::decimal(*d);
  std::string_view t = !n.empty() && n[0] == '+' ? n.substr(1) : n;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole name must be consumed, so trailing letters rule it out. from_chars also reads inf
  // and nan, and isfinite keeps symbols with those names from becoming numbers.
  if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(v)) return Num::floating(v);
  return std::nullopt;
}

}  // namespace

// Float outranks Decimal, which outranks Integer. Operands of one kind come back unchanged, so
// callers can switch on the first kind and read both values with the same accessor.
std::pair<NumericValue, NumericValue> promote_pair(const NumericValue& a, const NumericValue& b) {
  using K = Num::Kind;
  if (a.kind() == b.kind()) return {a, b};
  if (a.kind() == K::Float || b.kind() == K::Float)
    return {Num::floating(as_double(a)), Num::floating(as_double(b))};
  auto dec = [](const Num& n) { return n.kind() == K::Decimal ? n : Num::decimal(Decimal::from_i64(n.as_integer())); };
  return {dec(a), dec(b)};
}

// Recurses once per level of the expression. Bindings are only read, never changed.
tl::expected<NumericValue, ArithError> eval(const ArithExpr& e, const Bindings& b) {
  switch (e.form()) {
    case ArithExpr::Form::Number: return e.number();
    case ArithExpr::Form::Var: {
      Symbol s = e.var();
      if (const Value* v = b.value(s)) {
        if (auto n = to_numeric(*v)) return *n;
        // to_numeric is empty only for symbols, so as_symbol is valid here. A variable bound to a
        // symbol named 42 therefore counts as Integer 42.
        if (auto n = number_from_name(intern::resolve(v->as_symbol()))) return *n;
        return type_error("var", "numeric", "symbol");
      }
      // Separates a variable bound to a time from one not bound at all, which gets the
      // UnboundVariable error naming it.
      if (b.point(s) || b.interval(s)) return type_error("var", "numeric", "temporal");
      return tl::unexpected(ArithError{ArithError::Kind::UnboundVariable, s, {}, {}, {}});
    }
    case ArithExpr::Form::Nary: return eval_nary(e, b);
    case ArithExpr::Form::Binary: return eval_binary(e, b);
    case ArithExpr::Form::Unary: {
      Result v = eval(e.operands()[0], b);
      if (!v) return v;
      switch (v->kind()) {
        case Num::Kind::Integer:
          // llabs is undefined for INT64_MIN, whose absolute value does not fit.
          if (v->as_integer() == INT64_MIN) return fail(ArithError::Kind::IntegerOverflow);
          return Num::integer(std::llabs(v->as_integer()));
        case Num::Kind::Decimal: return Num::decimal(v->as_decimal().abs());
        case Num::Kind::Float: return Num::floating(std::fabs(v->as_float()));
      }
      return v;
    }
  }
  return Num::integer(0);
}

// Integers and decimals compare exactly, but a float on one side turns both into doubles. Equality
// is therefore not transitive: 2^53 and 2^53 + 1 as integers both equal Float 2^53 but not each
// other.
bool numeric_eq(const NumericValue& a, const NumericValue& b) {
  using K = Num::Kind;
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case K::Integer: return a.as_integer() == b.as_integer();
      case K::Decimal: return a.as_decimal() == b.as_decimal();
      case K::Float: return a.as_float() == b.as_float();
    }
  }
  if (a.kind() != K::Float && b.kind() != K::Float) {
    auto [x, y] = promote_pair(a, b);
    return x.as_decimal() == y.as_decimal();
  }
  return as_double(a) == as_double(b);
}

// Empty only for a non-finite float. Negative zero is stored as plain zero, so both zeros end up
// with the same bits.
std::optional<Value> to_value(const NumericValue& n) {
  switch (n.kind()) {
    case Num::Kind::Integer: return Value::integer(n.as_integer());
    case Num::Kind::Decimal: return Value::decimal(n.as_decimal());
    case Num::Kind::Float: {
      double d = n.as_float();
      if (!std::isfinite(d)) return std::nullopt;
      if (d == 0) d = 0;
      return Value::floating(d);
    }
  }
  return std::nullopt;
}

std::optional<NumericValue> to_numeric(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Symbol: return std::nullopt;
    case Value::Kind::Integer: return Num::integer(v.as_integer());
    case Value::Kind::Decimal: return Num::decimal(v.as_decimal());
    case Value::Kind::Float: return Num::floating(v.as_float());
  }
  return std::nullopt;
}

// Symbols equal only the same symbol: one named 42 does not equal Integer 42, although eval reads
// it as a number. Handling symbols first also ensures that both to_numeric results below hold a
// value.
bool values_equal(const Value& a, const Value& b) {
  if (a.is_symbol() || b.is_symbol()) return a.is_symbol() && b.is_symbol() && a.as_symbol() == b.as_symbol();
  if (a.kind() == Value::Kind::Float && b.kind() == Value::Kind::Float) return a.as_float() == b.as_float();
  return numeric_eq(*to_numeric(a), *to_numeric(b));
}

// An error means the goal could not be evaluated; an outcome of false means it was evaluated and
// does not hold. A false outcome carries empty bindings, and the caller's own bindings are never
// modified.
tl::expected<BuiltinOutcome, ArithError> eval_builtin(const Builtin& b, const Bindings& bindings) {
  if (const Compare* c = std::get_if<Compare>(&b.v)) {
    Result l = eval(c->left, bindings);
    if (!l) return tl::unexpected(l.error());
    Result r = eval(c->right, bindings);
    if (!r) return tl::unexpected(r.error());
    // Equality goes through order as well, so a NaN operand makes even Ne return an error instead
    // of true.
    auto o = order(*l, *r);
    if (!o) return tl::unexpected(o.error());
    bool ok = false;
    switch (c->op) {
      case CompareOp::Eq: ok = *o == 0; break;
      case CompareOp::Ne: ok = *o != 0; break;
      case CompareOp::Lt: ok = *o < 0; break;
      case CompareOp::Gt: ok = *o > 0; break;
      case CompareOp::Le: ok = *o <= 0; break;
      case CompareOp::Ge: ok = *o >= 0; break;
    }
    return BuiltinOutcome{ok, ok ? bindings : Bindings()};
  }
  const Bind& bind = std::get<Bind>(b.v);
  Result v = eval(bind.expr, bindings);
  if (!v) return tl::unexpected(v.error());
  // Needed before the next line, which dereferences to_value without a check.
  if (v->kind() == Num::Kind::Float && !std::isfinite(v->as_float())) return fail(ArithError::Kind::NonFinite);
  Value value = *to_value(*v);
  // A variable that already has a value turns the bind into an equality test, and the stored value
  // stays. With x bound to Integer 2, an expression giving Decimal 2.0 succeeds and x remains
  // Integer 2.
  if (const Value* stored = bindings.value(bind.var)) {
    bool same = values_equal(*stored, value);
    return BuiltinOutcome{same, same ? bindings : Bindings()};
  }
  BuiltinOutcome out{true, bindings};
  out.bindings.bind_value(bind.var, std::move(value));
  return out;
}

}  // namespace arith
}  // namespace torvane::core
