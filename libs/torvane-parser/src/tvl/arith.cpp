/*
 * Classifies operator names, reads numbers from text and builds arithmetic expression trees from
 * parsed forms. An atom becomes a variable or a number, tried as integer, then decimal, then
 * double. A list has its operator and argument count checked first, and then its operands are read
 * by recursion before the node is built. The first failure ends the whole expression and is
 * returned with the line that the caller passed in.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal.hpp"

namespace torvane::parser::tvl {

using namespace torvane::core;

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
bool one_of(std::string_view n, std::initializer_list<std::string_view> names) {
  for (auto x : names)
    if (x == n) return true;
  return false;
}
}  // namespace

// These run for every predicate and label, so the length and first byte
// settle most names before any comparison.
bool is_reserved_operator(std::string_view n) { return is_arith_predicate(n) || is_arith_operator(n); }
bool is_aggregate(std::string_view n) {
  if (n.size() < 3 || n.size() > 5 || !(n[0] == 's' || n[0] == 'c' || n[0] == 'a' || n[0] == 'r' || n[0] == 'f'))
    return false;
  return one_of(n, {"sum", "count", "avg", "round", "floor", "ceil"});
}
bool is_arith_predicate(std::string_view n) {
  if (n.size() == 4) return n == "bind";
  if (n.size() == 1) return n[0] == '=' || n[0] == '<' || n[0] == '>';
  // The two-character names are !=, <= and >=; == is not among them.
  if (n.size() == 2) return n[1] == '=' && (n[0] == '!' || n[0] == '<' || n[0] == '>');
  return false;
}
bool is_arith_operator(std::string_view n) {
  if (n.size() == 1) return n[0] == '+' || n[0] == '-' || n[0] == '*' || n[0] == '/';
  if (n.size() == 2) return n == "**";
  if (n.size() == 3) return one_of(n, {"div", "rem", "abs", "min", "max"});
  return false;
}

namespace numbers {

bool is_integer_syntax(std::string_view t, bool plus) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || (plus && t[i] == '+'))) ++i;
  // A lone sign or an empty text has no digits and is refused.
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (!digit(t[i])) return false;
  return true;
}

// The grammar is checked by hand before the conversion, because std::from_chars would also take
// words such as inf, stops quietly at trailing text and refuses a leading plus. The sign is
// therefore removed here and applied at the end.
std::optional<double> read_float(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  std::size_t body = i;
  std::size_t int_start = i;
  while (i < t.size() && digit(t[i])) ++i;
  std::size_t int_digits = i - int_start, frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    std::size_t f = ++i;
    while (i < t.size() && digit(t[i])) ++i;
    frac_digits = i - f;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    std::size_t e = i;
    while (i < t.size() && digit(t[i])) {
      // The exponent stops growing once it reaches 1000000000, so a long run of digits cannot
      // overflow it. The remaining digits are still consumed, as the text must be read to its end.
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (i == e) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != t.size()) return std::nullopt;
  double v = 0;
  std::string_view num = t.substr(body);
  auto r = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  // from_chars reports both directions with the same code and leaves `v` unchanged. For 1e400 the
  // magnitude is 400 + 1 = 401, which gives infinity; for 0.001e-400 it is -400 - 2 = -402, which
  // gives zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude.
    std::int64_t mag = exp;
    std::size_t k = body;
    while (k < t.size() && (t[k] == '0')) ++k;
    if (k < t.size() && digit(t[k])) {
      std::size_t s = k;
      while (k < t.size() && digit(t[k])) ++k;
      mag += static_cast<std::int64_t>(k - s);
    } else if (k < t.size() && t[k] == '.') {
      ++k;
      std::size_t s = k;
      while (k < t.size() && t[k] == '0') ++k;
      mag -= static_cast<std::int64_t>(k - s);
    }
    v = mag > 0 ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<double> read_float_word(std::string_view t) {
  std::string_view w = t;
  bool neg = false;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) neg = w[0] == '-', w.remove_prefix(1);
  auto ieq = [&](std::string_view word) {
    if (w.size() != word.size()) return false;
    // Setting bit 0x20 lowers ASCII capitals, and only the two cases of a letter map to that
    // letter.
    for (std::size_t i = 0; i < w.size(); ++i)
      if ((w[i] | 0x20) != word[i]) return false;
    return true;
  };
  if (ieq("inf") || ieq("infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (ieq("nan")) return neg ? -std::nan("") : std::nan("");
  return read_float(t);
}

}  // namespace numbers

namespace arith {

namespace {
Result<ArithExpr> operand(std::string_view t, unsigned line) {
  if (!t.empty() && t[0] == '?') return ArithExpr::make_var(intern::intern(t));
  if (numbers::is_integer_syntax(t, true)) {
    std::string_view d = t[0] == '+' ? t.substr(1) : t;
    std::int64_t v;
    auto r = std::from_chars(d.data(), d.data() + d.size(), v);
    // An integer too large for 64 bits falls through. Having neither point nor exponent, it ends
    // in the invalid operand error and is not rounded to a double.
    if (r.ec == std::errc() && r.ptr == d.data() + d.size()) return ArithExpr::make_number(NumericValue::integer(v));
  }
  bool has_point = t.find('.') != std::string_view::npos;
  bool has_e = t.find_first_of("eE") != std::string_view::npos;
  if (has_point && !has_e) {
    // A point without an exponent, as in 2.50, is tried as a decimal first; if that fails, the
    // text is read as a double below. Forms such as 1e3 go straight to the double.
    if (auto d = Decimal::parse(t, Decimal::kLenient)) return ArithExpr::make_number(NumericValue::decimal(*d));
  }
  if (has_point || has_e) {
    if (auto f = numbers::read_float(t)) {
      // read_float turns an overflowing text such as 1e400 into infinity, which must not enter an
      // expression.
      if (!std::isfinite(*f)) return fail(fmt::format("Non-finite float value: {}", t), line);
      return ArithExpr::make_number(NumericValue::floating(*f));
    }
  }
  return fail(fmt::format("Invalid arithmetic operand: '{}'. Expected a variable (?x), integer, decimal, or float", t),
              line);
}
}  // namespace

// Recursion follows the nesting of the form, which the reader limits to kMaxDepth levels.
Result<ArithExpr> parse_arith(const SExpr& e, unsigned line) {
  if (e.is_atom()) return operand(e.text(), line);
  auto items = e.items();
  if (items.empty()) return fail("Empty list is not a valid arithmetic expression", line);
  if (items[0].is_list()) return fail("Expected arithmetic operator atom", line);
  std::string_view op = items[0].text();
  if (!is_arith_operator(op))
    return fail(fmt::format("Unknown arithmetic operator: '{}'. Expected one of: +, -, *, /, div, rem, abs, min, max, **",
                            op),
                line);
  std::size_t n = items.size() - 1;
  // These counts must be settled before the operands are moved out by index further down. + and *
  // have no minimum, so (+) gives a node without operands.
  if ((op == "-" || op == "/" || op == "min" || op == "max") && n < 1)
    return fail(fmt::format("Arithmetic operator '{}' requires at least {} {}, got {}", op, 1, "argument", n), line);
  if ((op == "div" || op == "rem" || op == "**") && n != 2)
    return fail(fmt::format("Arithmetic operator '{}' requires exactly 2 arguments, got {}", op, n), line);
  if (op == "abs" && n != 1)
    return fail(fmt::format("Arithmetic operator '{}' requires exactly 1 argument, got {}", op, n), line);
  std::vector<ArithExpr> operands;
  operands.reserve(n);
  for (std::size_t i = 1; i < items.size(); ++i) {
    auto o = parse_arith(items[i], line);
    if (!o) return tl::unexpected(std::move(o.error()));
    operands.push_back(std::move(*o));
  }
  if (op == "abs") return ArithExpr::make_abs(std::move(operands[0]));
  if (op == "div" || op == "rem" || op == "**") {
    BinaryOp b = op == "div" ? BinaryOp::IntDiv : op == "rem" ? BinaryOp::Rem : BinaryOp::Pow;
    return ArithExpr::make_binary(b, std::move(operands[0]), std::move(operands[1]));
  }
  // Max is the remaining case, not a tested one. That holds because is_arith_operator has already
  // limited the names, so an operator added there needs its own branch here.
  NaryOp k = op == "+"   ? NaryOp::Add
             : op == "-" ? NaryOp::Sub
             : op == "*" ? NaryOp::Mul
             : op == "/" ? NaryOp::Div
             : op == "min" ? NaryOp::Min
                           : NaryOp::Max;
  return ArithExpr::make_nary(k, std::move(operands));
}

}  // namespace arith
}  // namespace torvane::parser::tvl
