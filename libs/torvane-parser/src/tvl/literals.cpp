/*
 * Turns forms from the lexer into typed literals, values, rule bodies and time points. Heads and
 * bodies share one recursive template, read_literal, which peels wrappers such as not, must and
 * during from the outside in and applies their effect to the inner result on the way back.
 * parse_body sends its items through body_item, which tries temporal constraints, then builtins,
 * then plain literals. Errors are returned, not thrown, and carry the line the caller passed in,
 * even when the bad item stands on a later line of the same statement.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal.hpp"
#include "torvane/core/time.hpp"

namespace torvane::parser::tvl::literals {

using namespace torvane::core;

namespace {

bool is_var_text(std::string_view t) { return !t.empty() && t[0] == '?'; }

// The text must contain an e or E, which parse_value tests first; without one, e + 1 would wrap to
// 0. "-1.5e-3" splits into "-1.5" and "-3", each may drop one minus, and what remains must be
// digits. "1e+5" does not match, because a plus sign is not accepted.
bool has_exponent_float_syntax(std::string_view t) {
  // mantissa -?\d+ or -?\d+\.\d+, exponent -?\d+
  std::size_t e = t.find_first_of("eE");
  std::string_view m = t.substr(0, e), x = t.substr(e + 1);
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!m.empty() && m[0] == '-') m.remove_prefix(1);
  std::size_t dot = m.find('.');
  bool mant_ok = dot == std::string_view::npos ? digits(m) : digits(m.substr(0, dot)) && digits(m.substr(dot + 1));
  if (!x.empty() && x[0] == '-') x.remove_prefix(1);
  return mant_ok && digits(x);
}

// Digits are required on both sides of the dot, so "-0.5" matches but ".5" and "5." do not. A
// second dot fails the digit test.
bool is_strict_decimal_syntax(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  std::size_t dot = t.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == t.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i != dot && (t[i] < '0' || t[i] > '9')) return false;
  return true;
}

// Body selects the result type at compile time; the rules that differ between heads and bodies sit
// in if constexpr branches.
template <bool Body>
using Lit = std::conditional_t<Body, BodyLiteral, Literal>;

// Declared ahead because read_during and read_literal call each other.
template <bool Body>
Result<Lit<Body>> read_literal(const SExpr& e, unsigned line);

// The item count picks the form: three items bind the literal's interval to a variable, four give
// a start and an end. The literal is read recursively, so it may itself be negated or modal.
template <bool Body>
Result<Lit<Body>> read_during(Args items, unsigned line) {
  // items[0] is "during"
  if (items.size() != 3 && items.size() != 4)
    return fail("during takes either (during literal start end) or (during literal ?var)", line);
  if (items.size() == 3) {
    if (!items[2].is_atom() || !is_var_text(items[2].text()))
      return fail("during takes either (during literal start end) or (during literal ?var)", line);
    auto l = read_literal<Body>(items[1], line);
    if (!l) return l;
    l->set_interval_var(intern::intern(items[2].text()));
    return l;
  }
  auto l = read_literal<Body>(items[1], line);
  if (!l) return l;
  auto start = parse_time_expr(items[2], line);
  if (!start) return tl::unexpected(std::move(start.error()));
  auto end = parse_time_expr(items[3], line);
  if (!end) return tl::unexpected(std::move(end.error()));
  // One variable end is enough to store both as terms. They keep their written order, since they
  // cannot be compared until the variable has a value.
  if (start->is_variable() || end->is_variable()) {
    l->set_time_terms(*start, *end);
  } else {
    TimePoint s = start->as_point(), f = end->as_point();
    // Fixed bounds may be written in either order: (during p 9 3) becomes the interval from 3 to
    // 9.
    if (f < s) std::swap(s, f);
    l->set_bounds(Interval{s, f});
  }
  return l;
}

template <bool Body>
Result<Lit<Body>> read_literal(const SExpr& e, unsigned line) {
  if (e.is_atom()) {
    std::string_view t = e.text();
    if (t == "~~") return fail("Double negation with empty name", line);
    // Two leading tildes cancel out: ~p gives p negated, ~~p gives plain p.
    bool neg = false;
    std::string_view name = t;
    if (t.substr(0, 2) == "~~") name = t.substr(2);
    else if (!t.empty() && t[0] == '~') name = t.substr(1), neg = true;
    if (is_reserved_operator(name))
      return fail(fmt::format("Reserved keyword '{}' cannot be used as a predicate name", name), line);
    if (is_aggregate(name))
      return fail(fmt::format("'{}' is reserved for future use and cannot be used as a predicate name", name), line);
    Lit<Body> l;
    l.predicate = intern::intern(name);
    l.negated = neg;
    return l;
  }
  Args items = e.items();
  if (items.empty()) return fail("Empty list is not a valid literal", line);
  if (items[0].is_list()) return fail("Expected atom in literal", line);
  std::string_view n = items[0].text();
  // The head word without one or two leading tildes, so that the prefix does not hide a reserved
  // name from the checks below.
  std::string_view c = n.substr(0, 2) == "~~" ? n.substr(2) : (!n.empty() && n[0] == '~') ? n.substr(1) : n;
  if constexpr (Body) {
    if (is_reserved_operator(c))
      return fail(fmt::format("Reserved keyword '{}' cannot be used as a predicate name", c), line);
  } else {
    if (is_arith_predicate(c))
      return fail(fmt::format("Arithmetic predicate '{}' cannot appear in rule head or fact position", c), line);
    if (is_arith_operator(c))
      return fail(fmt::format("Arithmetic expression '({} ...)' cannot appear in rule head or fact position", c),
                  line);
  }
  if (is_aggregate(c))
    return fail(fmt::format("'{}' is reserved for future use and cannot be used as a predicate name", c), line);

  if (n == "not") {
    if (items.size() != 2) return fail("not takes exactly one argument", line);
    if constexpr (Body) {
      // Looks at the raw argument, one level deep, and before the recursion, so this message wins
      // over whatever reading the inner literal would report.
      const SExpr& a = items[1];
      if (a.is_list() && !a.items().empty() && a.items()[0].is_atom() && is_arith_predicate(a.items()[0].text()))
        return fail(fmt::format("Arithmetic predicate '{}' cannot be negated. Use the positive form in the rule body "
                                "instead.",
                                a.items()[0].text()),
                    line);
    }
    auto l = read_literal<Body>(items[1], line);
    // Toggles instead of setting true, so (not ~p) and (not (not p)) both come out positive.
    if (l) l->negated = !l->negated;
    return l;
  }
  if (n == "must" || n == "may" || n == "forbidden") {
    if (items.size() != 2) return fail(fmt::format("{} takes exactly one argument", n), line);
    auto l = read_literal<Body>(items[1], line);
    // Assigned after the inner literal is read, so the outermost modal word wins: (must (may p))
    // is an obligation.
    if (l) l->modal = n == "must" ? Modal::obligation() : n == "may" ? Modal::permission() : Modal::forbidden();
    return l;
  }
  if (n == "during") return read_during<Body>(items, line);

  Lit<Body> l;
  l.predicate = intern::intern(n);
  l.args.reserve(items.size() - 1);
  for (std::size_t i = 1; i < items.size(); ++i) {
    if constexpr (Body) {
      auto a = parse_body_argument(items[i], line);
      if (!a) return tl::unexpected(std::move(a.error()));
      l.args.push_back(std::move(*a));
    } else {
      if (items[i].is_list())
        return fail("Arithmetic expressions cannot appear as arguments in rule heads or facts. Arithmetic is only "
                    "allowed in rule bodies.",
                    line);
      auto v = parse_value(items[i].text(), line);
      if (!v) return tl::unexpected(std::move(v.error()));
      l.args.push_back(*v);
    }
  }
  return l;
}

}  // namespace

Result<Literal> parse_head_literal(const SExpr& e, unsigned line) { return read_literal<false>(e, line); }
Result<BodyLiteral> parse_body_literal(const SExpr& e, unsigned line) { return read_literal<true>(e, line); }

// Tries the narrowest syntax first: 1.5e0 is a float, 1.5 a decimal, 15 an integer, and text that
// fits none of these is interned as a symbol, variables such as ?x included. Only the text is
// passed in, so a quoted "15" is an integer too.
Result<Value> parse_value(std::string_view t, unsigned line) {
  if (t.find_first_of("eE") != std::string_view::npos && has_exponent_float_syntax(t)) {
    auto f = numbers::read_float(t);
    if (f) {
      if (!std::isfinite(*f)) return fail(fmt::format("Non-finite float value: {}", t), line);
      // Negative zero compares equal to 0 and is stored as plain 0.0, so both spellings give the
      // same value.
      return Value::floating(*f == 0 ? 0.0 : *f);
    }
  }
  if (is_strict_decimal_syntax(t)) {
    auto d = Decimal::parse(t, Decimal::kStrict);
    if (!d) return fail(fmt::format("Decimal out of range: {}", t), line);
    return Value::decimal(*d);
  }
  if (numbers::is_integer_syntax(t, false)) {
    std::int64_t v;
    // Text with integer syntax that does not fit 64 bits, such as 9223372036854775808, is an error
    // and does not fall back to a symbol.
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size())
      return fail(fmt::format("Integer out of range: {}", t), line);
    return Value::integer(v);
  }
  return Value::symbol(intern::intern(t));
}

// A list is accepted here only when its first item is an arithmetic operator; nested literals are
// refused as arguments.
Result<BodyArg> parse_body_argument(const SExpr& e, unsigned line) {
  if (e.is_atom()) {
    auto v = parse_value(e.text(), line);
    if (!v) return tl::unexpected(std::move(v.error()));
    return BodyArg(std::move(*v));
  }
  Args items = e.items();
  if (!items.empty() && items[0].is_atom() && is_arith_operator(items[0].text())) {
    auto a = arith::parse_arith(e, line);
    if (!a) return tl::unexpected(std::move(a.error()));
    return BodyArg(std::move(*a));
  }
  return fail("Expected atom argument or arithmetic expression", line);
}

// Has three outcomes: an error, a builtin, or an empty optional meaning the form is something
// else, which body_item then reads as a literal. Once the head word matches, a wrong argument
// count is an error and not a fall-through.
Result<std::optional<Builtin>> parse_builtin(const SExpr& e, unsigned line) {
  if (!e.is_list() || e.items().empty() || !e.items()[0].is_atom()) return std::optional<Builtin>();
  Args items = e.items();
  std::string_view head = items[0].text();
  std::size_t n = items.size() - 1;
  if (head == "bind") {
    if (n != 2)
      return fail(fmt::format("'bind' requires exactly 2 arguments (variable and expression), got {}", n), line);
    if (items[1].is_list()) return fail("'bind' first argument must be a variable (e.g. ?x), got a list", line);
    if (!is_var_text(items[1].text()))
      return fail(fmt::format("'bind' first argument must be a variable (starting with ?), got '{}'", items[1].text()),
                  line);
    auto expr = arith::parse_arith(items[2], line);
    if (!expr) return tl::unexpected(std::move(expr.error()));
    return std::optional<Builtin>(Builtin{Bind{intern::intern(items[1].text()), std::move(*expr)}});
  }
  // The position in this array is cast to CompareOp, so the order must match the enumerators and
  // the loop bound must match the length. "<=" is found at k = 4.
  static constexpr std::string_view ops[] = {"=", "!=", "<", ">", "<=", ">="};
  for (int k = 0; k < 6; ++k) {
    if (head != ops[k]) continue;
    if (n != 2) return fail(fmt::format("Comparison operator '{}' requires exactly 2 arguments, got {}", head, n), line);
    auto l = arith::parse_arith(items[1], line);
    if (!l) return tl::unexpected(std::move(l.error()));
    auto r = arith::parse_arith(items[2], line);
    if (!r) return tl::unexpected(std::move(r.error()));
    return std::optional<Builtin>(Builtin{Compare{static_cast<CompareOp>(k), std::move(*l), std::move(*r)}});
  }
  return std::optional<Builtin>();
}

namespace {
bool is_state_word(std::string_view w) { return w == "active-at" || w == "past-at" || w == "future-at"; }

// Whether a conjunction item is an Allen constraint or a state query
// rather than a body element.
bool is_temporal_item(const SExpr& item) {
  // Repeats the shape test of body_item and should change with it. The answer is used only to size
  // the element list, so a mismatch would cost memory or a reallocation, not correctness.
  if (!item.is_list() || item.items().size() != 3 || !item.items()[0].is_atom()) return false;
  std::string_view head = item.items()[0].text();
  return allen_from_name(head) || is_state_word(head);
}

// Temporal items are recognised only inside (and ...) and with exactly two arguments. In other
// cases the same head word goes on to the builtin and literal readers.
Status body_item(Body& b, const SExpr& item, unsigned line, bool in_conjunction) {
  if (in_conjunction && item.is_list() && item.items().size() == 3 && item.items()[0].is_atom()) {
    Args it = item.items();
    std::string_view head = it[0].text();
    if (auto rel = allen_from_name(head)) {
      if (it[1].is_list() || it[2].is_list())
        return fail(fmt::format("Allen relation '{}' requires interval variable arguments", head), line);
      if (!is_var_text(it[1].text()) || !is_var_text(it[2].text()))
        return fail(fmt::format("Allen relation '{}' arguments must be interval variables (starting with ?), got '{}' "
                                "and '{}'",
                                head, it[1].text(), it[2].text()),
                    line);
      b.allen.push_back(AllenConstraint{intern::intern(it[1].text()), intern::intern(it[2].text()), *rel});
      return {};
    }
    if (is_state_word(head)) {
      if (it[1].is_list())
        return fail(fmt::format("State query '{}' requires an interval variable as first argument", head), line);
      if (!is_var_text(it[1].text()))
        return fail(fmt::format("State query '{}' first argument must be an interval variable (starting with ?), got "
                                "'{}'",
                                head, it[1].text()),
                    line);
      auto t = parse_time_expr(it[2], line);
      if (!t) return tl::unexpected(std::move(t.error()));
      // is_state_word has admitted only three words, so the last branch can only be future-at.
      StateKind k = head == "active-at" ? StateKind::ActiveAt : head == "past-at" ? StateKind::PastAt : StateKind::FutureAt;
      // The text gives the variable first and the time second; the struct takes them the other way
      // round.
      b.states.push_back(StateQuery{*t, intern::intern(it[1].text()), k});
      return {};
    }
  }
  auto bi = parse_builtin(item, line);
  if (!bi) return tl::unexpected(std::move(bi.error()));
  if (*bi) {
    b.elements.emplace_back().v.emplace<Builtin>(std::move(**bi));
    return {};
  }
  auto l = parse_body_literal(item, line);
  if (!l) return tl::unexpected(std::move(l.error()));
  b.elements.emplace_back().v.emplace<BodyLiteral>(std::move(*l));
  return {};
}
}  // namespace

Result<Body> parse_body(const SExpr& e, unsigned line) {
  Body b;
  // () is an empty body. Testing it first also makes items()[0] below valid.
  if (e.is_list() && e.items().empty()) return b;
  if (e.is_list() && e.items()[0].is_atom() && e.items()[0].text() == "and") {
    Args items = e.items();
    // Rules are kept by the million: size the element list exactly.
    std::size_t elements = 0;
    // Temporal items go into their own lists and are not counted, builtins are: (and (p ?x)
    // (active-at ?t 5) (< ?x 3)) reserves two elements.
    for (std::size_t i = 1; i < items.size(); ++i) elements += !is_temporal_item(items[i]);
    b.elements.reserve(elements);
    for (std::size_t i = 1; i < items.size(); ++i) {
      auto s = body_item(b, items[i], line, true);
      if (!s) return tl::unexpected(std::move(s.error()));
    }
    return b;
  }
  auto s = body_item(b, e, line, false);
  if (!s) return tl::unexpected(std::move(s.error()));
  return b;
}

Result<TimePoint> parse_time_point(const SExpr& e, unsigned line) {
  if (e.is_atom()) {
    std::string_view t = e.text();
    if (t == "inf" || t == "+inf") return TimePoint::pos_inf();
    if (t == "-inf") return TimePoint::neg_inf();
    if (numbers::is_integer_syntax(t, true)) {
      // std::from_chars accepts a minus sign but no plus, so the plus is cut off first.
      std::string_view d = t[0] == '+' ? t.substr(1) : t;
      std::int64_t v;
      auto r = std::from_chars(d.data(), d.data() + d.size(), v);
      // An integer beyond 64 bits falls through to the invalid timepoint error below.
      if (r.ec == std::errc() && r.ptr == d.data() + d.size()) return TimePoint::moment(v);
    }
    return fail(fmt::format("Invalid timepoint: {}", t), line);
  }
  Args items = e.items();
  bool moment = !items.empty() && items[0].is_atom() && items[0].text() == "moment";
  if (moment && items.size() == 2) {
    if (!items[1].is_atom()) return fail("moment argument must be atom", line);
    auto ms = time::parse_rfc3339_millis(items[1].text());
    if (!ms) return fail(fmt::format("Invalid RFC3339 timepoint for moment: {}", items[1].text()), line);
    return TimePoint::moment(*ms);
  }
  if (moment && items.size() >= 4) return fail("Multi-arity moment (YYYY MM DD ...) not yet supported", line);
  return fail("Invalid timepoint expression", line);
}

// Accepts a variable where parse_time_point does not. Literal bounds and state queries come
// through here, while the window of a whole rule must be fixed.
Result<TimeTerm> parse_time_expr(const SExpr& e, unsigned line) {
  if (e.is_atom() && is_var_text(e.text())) return TimeTerm::variable(intern::intern(e.text()));
  auto p = parse_time_point(e, line);
  if (!p) return tl::unexpected(std::move(p.error()));
  return TimeTerm::point(*p);
}

}  // namespace torvane::parser::tvl::literals
