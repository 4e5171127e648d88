/*
 * Writes the rule model as text and compares its parts. Two forms run side by side: fmt gives a
 * short display form, to_tvl gives statements meant to be read back, with names quoted where
 * needed and floats kept apart from integers. Rule::to_tvl calls down through body elements,
 * literals and arithmetic to quote_atom and the number writers; each appends to the caller's
 * string, and the overloads without that argument wrap them. Names in literals and expressions are
 * interned symbols, resolved when written. The name tables are indexed by enumerator, so their
 * order has to follow the enums.
 */
#include "torvane/core/model.hpp"

#include <charconv>
#include <cstring>

#include "torvane/core/time.hpp"
#include "torvane/core/unicode.hpp"

namespace torvane::core {

// ---- floats ------------------------------------------------------------

void format_float(std::string& out, double v) {
  if (v != v) return void(out += "NaN");
  if (v == __builtin_inf()) return void(out += "inf");
  if (v == -__builtin_inf()) return void(out += "-inf");
  // The shortest round-trip digits, laid out without an exponent.
  char buf[64];
  // Scientific form gives the digits and the exponent separately, ready to be laid out again. 64
  // bytes hold any double in this form, so r.ec is not looked at.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s[0] == '-') out += '-', s.remove_prefix(1);
  std::size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int point = exp + 1;  // digits before the decimal point
  // 2.5e+03 has digits 25 and point 4 and becomes 2500; 1.25e+01 has point 2 and becomes 12.5;
  // 2.5e-02 has point -1 and becomes 0.025. A whole number gets no point, so this form does not
  // tell it from an integer.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string format_float(double v) {
  std::string s;
  format_float(s, v);
  return s;
}

namespace {
// Shortest round-trip digits with an exponent and no "+": 2500 is 2.5e3.
void float_tvl(std::string& out, double v) {
  if (v != v || v == __builtin_inf() || v == -__builtin_inf()) return format_float(out, v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = s.find('e');
  out.append(s.substr(0, e));
  out += 'e';
  std::string_view exp = s.substr(e + 1);
  // to_chars signs the exponent and pads it to two digits. The minus is kept, the plus and the
  // leading zeros go, and one digit stays: 1e-07 becomes 1e-7 and 1e+00 becomes 1e0.
  if (!exp.empty() && exp[0] == '-') out += '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out.append(exp);
}

void int_to(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// At scale 0 the number 5 is written "5." for a lenient reader and "5.0" otherwise; NumericValue
// asks for the first, Value for the second.
void decimal_tvl(std::string& out, const Decimal& d, bool lenient_reader) {
  d.append_to(out);
  // A decimal of scale 0 must still show a point to read back as a decimal.
  if (d.scale() == 0) out += lenient_reader ? "." : ".0";
}

bool bare_atom_char(char32_t c) {
  return unicode::is_alphanumeric(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '?' ||
         c == '_' || c == '~';
}

void name_to(std::string& out, Symbol s) { out.append(intern::resolve(s)); }
}  // namespace

// Writes t bare when each character may stand in a bare atom, and in quotes otherwise. Empty text
// is quoted, as it would leave nothing to read. Text that is not valid UTF-8 is quoted too, its
// bytes unchanged.
void quote_atom(std::string& out, std::string_view t) {
  bool bare = !t.empty();
  for (std::size_t i = 0; bare && i < t.size();) {
    const auto d = leaf::utf8::decode(t, i);
    if (!d.valid || !bare_atom_char(d.code_point)) bare = false;
    i += d.length;
  }
  if (bare) return void(out.append(t));
  out += '"';
  // Going byte by byte is enough here, since the bytes of a quote or backslash do not occur inside
  // a longer UTF-8 sequence. a"b becomes "a\"b".
  for (char c : t) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string quote_atom(std::string_view t) {
  std::string s;
  quote_atom(s, t);
  return s;
}

// ---- values ------------------------------------------------------------

void Value::fmt(std::string& out) const {
  switch (kind()) {
    case Kind::Symbol: return name_to(out, as_symbol());
    case Kind::Integer: return int_to(out, as_integer());
    case Kind::Decimal: return as_decimal().append_to(out);
    case Kind::Float: return format_float(out, as_float());
  }
}
std::string Value::to_string() const {
  std::string s;
  fmt(s);
  return s;
}
void Value::to_tvl(std::string& out) const {
  switch (kind()) {
    case Kind::Symbol: return quote_atom(out, intern::resolve(as_symbol()));
    case Kind::Integer: return int_to(out, as_integer());
    case Kind::Decimal: return decimal_tvl(out, as_decimal(), false);
    case Kind::Float: return float_tvl(out, as_float());
  }
}
std::string Value::to_tvl() const {
  std::string s;
  to_tvl(s);
  return s;
}
bool operator==(const Value& a, const Value& b) {
  // Values of different kinds are unequal even when the numbers agree: integer 1 is not decimal
  // 1.0.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case Value::Kind::Symbol: return a.as_symbol() == b.as_symbol();
    case Value::Kind::Integer: return a.as_integer() == b.as_integer();
    case Value::Kind::Decimal: return a.as_decimal() == b.as_decimal();
    case Value::Kind::Float: return same_double(a.as_float(), b.as_float());
  }
  return false;
}

void NumericValue::fmt(std::string& out) const {
  switch (kind()) {
    case Kind::Integer: return int_to(out, as_integer());
    case Kind::Decimal: return as_decimal().append_to(out);
    case Kind::Float: return format_float(out, as_float());
  }
}
std::string NumericValue::to_string() const {
  std::string s;
  fmt(s);
  return s;
}
void NumericValue::to_tvl(std::string& out) const {
  switch (kind()) {
    case Kind::Integer: return int_to(out, as_integer());
    case Kind::Decimal: return decimal_tvl(out, as_decimal(), true);
    case Kind::Float: return float_tvl(out, as_float());
  }
}
bool operator==(const NumericValue& a, const NumericValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case NumericValue::Kind::Integer: return a.as_integer() == b.as_integer();
    case NumericValue::Kind::Decimal: return a.as_decimal() == b.as_decimal();
    case NumericValue::Kind::Float: return same_double(a.as_float(), b.as_float());
  }
  return false;
}

// ---- arithmetic --------------------------------------------------------

std::string_view op_text(NaryOp op) {
  // op must be a valid enumerator: the cast is used as an index without a check, here and in the
  // tables below.
  static constexpr std::string_view t[] = {"+", "-", "*", "/", "min", "max"};
  return t[static_cast<int>(op)];
}
std::string_view op_text(BinaryOp op) {
  static constexpr std::string_view t[] = {"div", "rem", "**"};
  return t[static_cast<int>(op)];
}
std::string_view op_text(CompareOp op) {
  static constexpr std::string_view t[] = {"=", "!=", "<", ">", "<=", ">="};
  return t[static_cast<int>(op)];
}

// Sets num_ alone and so relies on a default expression being in Number form.
ArithExpr ArithExpr::make_number(NumericValue n) {
  ArithExpr e;
  e.num_ = n;
  return e;
}
ArithExpr ArithExpr::make_var(Symbol s) {
  ArithExpr e;
  // The number a default expression holds is given up before form_ changes, since form_ tells
  // which member is in use.
  e.destroy();
  e.form_ = Form::Var;
  e.var_ = s;
  return e;
}
ArithExpr ArithExpr::make_nary(NaryOp op, std::vector<ArithExpr> operands) {
  ArithExpr e;
  e.reset_to_operands(Form::Nary, static_cast<std::uint8_t>(op)) = std::move(operands);
  return e;
}
ArithExpr ArithExpr::make_binary(BinaryOp op, ArithExpr l, ArithExpr r) {
  ArithExpr e;
  auto& v = e.reset_to_operands(Form::Binary, static_cast<std::uint8_t>(op));
  v.reserve(2);
  v.push_back(std::move(l));
  v.push_back(std::move(r));
  return e;
}
ArithExpr ArithExpr::make_abs(ArithExpr operand) {
  ArithExpr e;
  // abs is the one unary operation, so op is fixed at 0, which also lets operator== compare it
  // like the others.
  e.reset_to_operands(Form::Unary, 0).push_back(std::move(operand));
  return e;
}

const std::vector<ArithExpr>& ArithExpr::operands() const {
  static const std::vector<ArithExpr> none;
  return has_operands() ? ops_ : none;
}

namespace {
// Writes prefix notation, as in (+ ?x (* 2 3)). Numbers and variables return from the switch; the
// other forms open a parenthesis there, and the closing one follows the operands, each written by
// recursion. With tvl set, names are quoted where needed and the float 2500 is written 2.5e3.
void arith_text(std::string& out, const ArithExpr& e, bool tvl) {
  switch (e.form()) {
    case ArithExpr::Form::Number:
      return tvl ? e.number().to_tvl(out) : e.number().fmt(out);
    case ArithExpr::Form::Var:
      return tvl ? quote_atom(out, intern::resolve(e.var())) : name_to(out, e.var());
    case ArithExpr::Form::Nary: out += '('; out += op_text(e.nary_op()); break;
    case ArithExpr::Form::Binary: out += '('; out += op_text(e.binary_op()); break;
    case ArithExpr::Form::Unary: out += "(abs"; break;
  }
  for (const ArithExpr& o : e.operands()) {
    out += ' ';
    arith_text(out, o, tvl);
  }
  out += ')';
}
}  // namespace

void ArithExpr::fmt(std::string& out) const { arith_text(out, *this, false); }
std::string ArithExpr::to_string() const {
  std::string s;
  fmt(s);
  return s;
}
void ArithExpr::to_tvl(std::string& out) const { arith_text(out, *this, true); }
bool operator==(const ArithExpr& a, const ArithExpr& b) {
  // Comparing the form first matters: the lines below read b's member by a's form. Operands
  // compare in order, so (+ 1 2) and (+ 2 1) differ.
  if (a.form_ != b.form_ || a.op_ != b.op_) return false;
  if (a.has_operands()) return a.ops_ == b.ops_;
  return a.form_ == ArithExpr::Form::Number ? a.num_ == b.num_ : a.var_ == b.var_;
}

namespace {
// Gives (bind ?x (+ 1 2)) or (< ?x 5). What is not a Bind has to be a Compare, as std::get throws
// on anything else.
void builtin_text(std::string& out, const Builtin& b, bool tvl) {
  if (const Bind* bind = std::get_if<Bind>(&b.v)) {
    out += "(bind ";
    if (tvl) quote_atom(out, intern::resolve(bind->var));
    else name_to(out, bind->var);
    out += ' ';
    arith_text(out, bind->expr, tvl);
  } else {
    const Compare& c = std::get<Compare>(b.v);
    out += '(';
    out += op_text(c.op);
    out += ' ';
    arith_text(out, c.left, tvl);
    out += ' ';
    arith_text(out, c.right, tvl);
  }
  out += ')';
}
}  // namespace

void Builtin::fmt(std::string& out) const { builtin_text(out, *this, false); }
std::string Builtin::to_string() const {
  std::string s;
  fmt(s);
  return s;
}
void Builtin::to_tvl(std::string& out) const { builtin_text(out, *this, true); }

// ---- time --------------------------------------------------------------

void TimePoint::fmt(std::string& out) const {
  switch (kind_) {
    case Kind::NegInf: out += "-inf"; break;
    case Kind::PosInf: out += "+inf"; break;
    case Kind::Moment: int_to(out, ms_); break;
  }
}
std::string TimePoint::to_string() const {
  std::string s;
  fmt(s);
  return s;
}
std::optional<std::string> TimePoint::to_rfc3339() const {
  if (kind_ != Kind::Moment) return std::nullopt;
  return time::format_rfc3339_millis(ms_);
}
void TimePoint::to_tvl(std::string& out) const {
  switch (kind_) {
    case Kind::NegInf: out += "-inf"; return;
    case Kind::PosInf: out += "inf"; return;
    case Kind::Moment: break;
  }
  // Up to nine digits the plain number is kept; 1000000000 becomes (moment
  // "1970-01-12T13:46:40.000Z"). An instant outside the calendar range has no date and falls
  // through to the number, so it is still written.
  if (ms_ > 999999999 || ms_ < -999999999) {
    if (auto date = to_rfc3339()) {
      out += "(moment \"";
      out += *date;
      out += "\")";
      return;
    }
  }
  int_to(out, ms_);
}
std::string TimePoint::to_tvl() const {
  std::string s;
  to_tvl(s);
  return s;
}
std::string TimePoint::debug() const {
  switch (kind_) {
    case Kind::NegInf: return "NegInf";
    case Kind::PosInf: return "PosInf";
    case Kind::Moment: break;
  }
  return "Moment(" + std::to_string(ms_) + ")";
}

void TimeTerm::to_tvl(std::string& out) const {
  if (is_variable()) quote_atom(out, intern::resolve(as_variable()));
  else as_point().to_tvl(out);
}

// ---- literals ----------------------------------------------------------

Modal Modal::obligation() {
  // Interned on the first call and kept, so later calls need no lookup. The names O, P and F are
  // those that BasicLiteral::to_tvl turns into must, may and forbidden.
  static const Symbol s = intern::intern("O");
  return {s, false};
}
Modal Modal::permission() {
  static const Symbol s = intern::intern("P");
  return {s, false};
}
Modal Modal::forbidden() {
  static const Symbol s = intern::intern("F");
  return {s, false};
}

void fmt_modal(std::string& out, const std::optional<Modal>& m) {
  if (!m) return;
  out += m->negated ? "[-" : "[";
  out += m->op_text();
  out += ']';
}

namespace {
void arg_short(std::string& out, const Value& v) { v.fmt(out); }
void arg_short(std::string& out, const BodyArg& a) {
  if (const Value* v = std::get_if<Value>(&a)) v->fmt(out);
  else std::get<ArithExpr>(a).fmt(out);
}
void arg_tvl(std::string& out, const Value& v) { v.to_tvl(out); }
void arg_tvl(std::string& out, const BodyArg& a) {
  if (const Value* v = std::get_if<Value>(&a)) v->to_tvl(out);
  else std::get<ArithExpr>(a).to_tvl(out);
}

bool ieee_value_eq(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // Floats go by IEEE rules here, so NaN differs from itself and 0.0 equals -0.0, whereas
  // operator== on Value goes through same_double.
  if (a.kind() == Value::Kind::Float) return a.as_float() == b.as_float();
  return a == b;
}
bool ieee_value_eq(const BodyArg& a, const BodyArg& b) {
  if (a.index() != b.index()) return false;
  if (a.index() == 0) return ieee_value_eq(std::get<0>(a), std::get<0>(b));
  // Arithmetic arguments use their own operator==, so floats inside an expression are compared by
  // same_double even here.
  return std::get<1>(a) == std::get<1>(b);
}

// Names the literal reader takes as keywords; a literal of that name with
// no arguments is written in atom form to read back as itself.
bool keyword_name(std::string_view n) {
  return n == "not" || n == "must" || n == "may" || n == "forbidden" || n == "during";
}

// A name that reads back as the same atom when written bare in a literal
// position: a letter, then letters, digits, "_" and "-", and no word the
// statement reader gives a meaning of its own.
bool bare_name(std::string_view n) {
  if (n.empty() || !((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z'))) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  // "and" is refused here but is not a keyword_name, so an atom of that name is written (and);
  // Rule::to_tvl allows for this.
  return n != "and" && !keyword_name(n);
}
}  // namespace

// The display form puts the modal, the sign, the name, the arguments and the bounds in a row, as
// in [O]~p(a, 5)[0,10]. Empty arguments and whole bounds are left out. Time terms and an interval
// variable are not shown; to_tvl writes them.
template <class Arg>
void BasicLiteral<Arg>::fmt(std::string& out) const {
  fmt_modal(out, modal);
  if (negated) out += '~';
  out.append(name());
  if (!args.empty()) {
    out += '(';
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) out += ", ";
      arg_short(out, args[i]);
    }
    out += ')';
  }
  if (!bounds().is_whole()) {
    out += '[';
    bounds().start.fmt(out);
    out += ',';
    bounds().end.fmt(out);
    out += ']';
  }
}

template <class Arg>
std::string BasicLiteral<Arg>::to_string() const {
  std::string s;
  fmt(s);
  return s;
}

template <class Arg>
void BasicLiteral<Arg>::to_tvl(std::string& out, TvlLayout layout) const {
  // Built from the inside out into `core`, then wrapped.
  std::string text;
  // An atom without arguments is normally written (p). A keyword must go bare, since (not) would
  // open a negation, and a listing drops the parentheses from plain names too.
  if (args.empty() && (keyword_name(name()) || (layout == TvlLayout::Listing && bare_name(name())))) {
    quote_atom(text, name());
  } else {
    text += '(';
    quote_atom(text, name());
    for (const Arg& a : args) {
      text += ' ';
      arg_tvl(text, a);
    }
    text += ')';
  }
  // The literal's own negation goes inside the modal and the modal's goes outside, which keeps the
  // two apart: (must (not (p))) against (not (must (p))).
  if (negated) text = "(not " + text + ")";
  if (modal && !modal->op_text().empty()) {
    std::string_view word = modal->op_text();
    if (word == "O") word = "must";
    else if (word == "P") word = "may";
    else if (word == "F") word = "forbidden";
    std::string wrapped = "(";
    wrapped += word;
    wrapped += ' ';
    wrapped += text;
    wrapped += ')';
    text = modal->negated ? "(not " + wrapped + ")" : wrapped;
  }
  // Every temporal field that is set gets its own (during ...), bounds
  // innermost, so that none is lost when several are set.
  if (!bounds().is_whole()) {
    std::string w = "(during " + text + " ";
    bounds().start.to_tvl(w);
    w += ' ';
    bounds().end.to_tvl(w);
    w += ')';
    text = std::move(w);
  }
  if (time_terms()) {
    std::string w = "(during " + text + " ";
    time_terms()->first.to_tvl(w);
    w += ' ';
    time_terms()->second.to_tvl(w);
    w += ')';
    text = std::move(w);
  }
  // Goes outermost: bounds 0 to 10 and variable ?t give (during (during (p) 0 10) ?t).
  if (interval_var()) {
    std::string w = "(during " + text + " ";
    quote_atom(w, intern::resolve(*interval_var()));
    w += ')';
    text = std::move(w);
  }
  out += text;
}

template <class Arg>
std::string BasicLiteral<Arg>::to_tvl() const {
  std::string s;
  to_tvl(s);
  return s;
}

// Time is left out: two literals that differ only in bounds, time terms or interval variable are
// equal here. Because floats go through ieee_value_eq, a literal with a NaN argument is not equal
// even to itself.
template <class Arg>
bool BasicLiteral<Arg>::eq(const BasicLiteral& o) const {
  if (predicate != o.predicate || negated != o.negated || modal != o.modal || args.size() != o.args.size())
    return false;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!ieee_value_eq(args[i], o.args[i])) return false;
  return true;
}

// The template bodies are in this source file, so the types other files may link against are
// instantiated here. A new argument type also needs its own arg_short, arg_tvl and ieee_value_eq.
template struct BasicLiteral<Value>;
template struct BasicLiteral<BodyArg>;

Literal make_literal(std::string_view predicate, bool negated, std::optional<Modal> modal,
                     std::vector<Value> args, Interval bounds) {
  Literal l;
  l.predicate = intern::intern(predicate);
  l.negated = negated;
  l.modal = std::move(modal);
  l.args = std::move(args);
  l.set_bounds(bounds);
  return l;
}
BodyLiteral make_body_literal(std::string_view predicate, bool negated, std::optional<Modal> modal,
                              std::vector<BodyArg> args, Interval bounds) {
  BodyLiteral l;
  l.predicate = intern::intern(predicate);
  l.negated = negated;
  l.modal = std::move(modal);
  l.args = std::move(args);
  l.set_bounds(bounds);
  return l;
}
Literal atom_literal(std::string_view name) { return make_literal(name, false, std::nullopt, {}); }
Literal negated_atom_literal(std::string_view name) { return make_literal(name, true, std::nullopt, {}); }

BodyLiteral to_body_form(const Literal& l) {
  BodyLiteral b;
  b.predicate = l.predicate;
  b.negated = l.negated;
  b.modal = l.modal;
  b.args.reserve(l.args.size());
  for (const Value& v : l.args) b.args.emplace_back(v);
  // The time is taken over whole, not by set_bounds, so that time terms and an interval variable
  // come along with the bounds.
  b.set_time(l.time());
  return b;
}

void BodyElement::fmt(std::string& out) const {
  if (is_literal()) literal().fmt(out);
  else builtin().fmt(out);
}
std::string BodyElement::to_string() const {
  std::string s;
  fmt(s);
  return s;
}
void BodyElement::to_tvl(std::string& out, TvlLayout layout) const {
  if (is_literal()) literal().to_tvl(out, layout);
  else builtin().to_tvl(out);
}
std::string BodyElement::to_tvl() const {
  std::string s;
  to_tvl(s);
  return s;
}

// ---- temporal constraints ----------------------------------------------

namespace {
// In the order of AllenRelation: allen_name indexes by the enumerator and allen_from_name casts
// the index back. A change in the number of names also has to reach the 13 in that loop.
constexpr std::string_view kAllenNames[] = {"before", "after", "meets", "met-by", "overlaps",
                                            "overlapped-by", "contains", "within", "starts",
                                            "started-by", "finishes", "finished-by", "equals"};
}

std::string_view allen_name(AllenRelation r) { return kAllenNames[static_cast<int>(r)]; }

std::optional<AllenRelation> allen_from_name(std::string_view name) {
  for (int i = 0; i < 13; ++i)
    if (kAllenNames[i] == name) return static_cast<AllenRelation>(i);
  return std::nullopt;
}

// Ends are compared strictly, so [0,5] and [5,9] meet and are neither before nor overlapping. For
// intervals whose start lies before their end one relation holds at a time; an interval of a
// single instant can satisfy two, as [5,5] both meets and starts [5,9].
bool allen_holds(AllenRelation r, const Interval& a, const Interval& b) {
  switch (r) {
    case AllenRelation::Before: return a.end < b.start;
    case AllenRelation::After: return b.end < a.start;
    case AllenRelation::Meets: return a.end == b.start;
    case AllenRelation::MetBy: return a.start == b.end;
    case AllenRelation::Overlaps: return a.start < b.start && b.start < a.end && a.end < b.end;
    case AllenRelation::OverlappedBy: return b.start < a.start && a.start < b.end && b.end < a.end;
    case AllenRelation::Contains: return a.start < b.start && b.end < a.end;
    case AllenRelation::Within: return b.start < a.start && a.end < b.end;
    case AllenRelation::Starts: return a.start == b.start && a.end < b.end;
    case AllenRelation::StartedBy: return a.start == b.start && b.end < a.end;
    case AllenRelation::Finishes: return b.start < a.start && a.end == b.end;
    case AllenRelation::FinishedBy: return a.start < b.start && a.end == b.end;
    case AllenRelation::Equals: return a.start == b.start && a.end == b.end;
  }
  return false;
}

void AllenConstraint::to_tvl(std::string& out) const {
  out += '(';
  out += allen_name(relation);
  out += ' ';
  quote_atom(out, intern::resolve(first));
  out += ' ';
  quote_atom(out, intern::resolve(second));
  out += ')';
}
std::string AllenConstraint::to_tvl() const {
  std::string s;
  to_tvl(s);
  return s;
}

std::string_view state_kind_name(StateKind k) {
  static constexpr std::string_view t[] = {"active-at", "past-at", "future-at"};
  return t[static_cast<int>(k)];
}

void StateQuery::to_tvl(std::string& out) const {
  out += '(';
  out += state_kind_name(kind);
  out += ' ';
  quote_atom(out, intern::resolve(interval_var));
  out += ' ';
  time.to_tvl(out);
  out += ')';
}
std::string StateQuery::to_tvl() const {
  std::string s;
  to_tvl(s);
  return s;
}

// ---- rules -------------------------------------------------------------

std::string_view rule_keyword(RuleKind k) {
  static constexpr std::string_view t[] = {"given", "always", "normally", "except"};
  return t[static_cast<int>(k)];
}

std::string_view decay_name(DecayModel m) {
  static constexpr std::string_view t[] = {"exponential", "linear", "step"};
  return t[static_cast<int>(m)];
}

std::string_view reason_text(DefeatReason r) {
  static constexpr std::string_view t[] = {"superiority", "defeater", "conflict", "body unprovable"};
  return t[static_cast<int>(r)];
}
std::string_view reason_text(ResolutionReason r) {
  static constexpr std::string_view t[] = {"superiority", "definite priority", "team defeat"};
  return t[static_cast<int>(r)];
}

// The window, Allen constraints and state queries stay at their defaults; a caller that needs them
// sets them afterwards.
Rule Rule::make(std::string label, RuleKind kind, std::vector<BodyElement> body, Literal head) {
  Rule r;
  r.label = std::move(label);
  r.kind = kind;
  r.body = std::move(body);
  r.head_literal = std::move(head);
  return r;
}

// Builds the statement in text, as in (normally r1 (and (p) (q)) (s)), and appends it to out at
// the end, because a window has to be wrapped around the finished whole.
void Rule::to_tvl(std::string& out, TvlLayout layout) const {
  const bool listing = layout == TvlLayout::Listing;
  std::string text = "(";
  text += rule_keyword(kind);
  text += ' ';
  // A fact is written as its keyword and head alone. Its label is not in the text, so a reader has
  // to assign one.
  if (kind != RuleKind::Fact) {
    quote_atom(text, label);
    // A rule without body keeps to one line in a listing too.
    const bool broken = listing && !(body.empty() && allen().empty() && state_queries().empty());
    const char* gap = broken ? "\n  " : " ";
    text += gap;
    // A lone literal named "and" would read back as a conjunction.
    bool lone = body.size() == 1 && allen().empty() && state_queries().empty() &&
                !(body[0].is_literal() && body[0].literal().name() == "and");
    if (lone) {
      body[0].to_tvl(text, layout);
    } else {
      // An empty body also comes here and is written (and), which keeps the body's place between
      // label and head. Literals and builtins come first, then Allen constraints, then state
      // queries, as they are kept in separate lists.
      text += "(and";
      for (const BodyElement& e : body) text += ' ', e.to_tvl(text, layout);
      for (const AllenConstraint& a : allen()) text += ' ', a.to_tvl(text);
      for (const StateQuery& q : state_queries()) text += ' ', q.to_tvl(text);
      text += ')';
    }
    text += gap;
  }
  head_literal.to_tvl(text, layout);
  text += ')';
  // A whole window adds nothing. Otherwise the entire rule is wrapped, as in (during (always r1
  // (p) (q)) 0 10); an open end is written -inf or inf.
  if (!window().is_whole()) {
    out += "(during ";
    out += text;
    out += ' ';
    window().start.to_tvl(out);
    out += ' ';
    window().end.to_tvl(out);
    out += ')';
  } else {
    out += text;
  }
}

std::string Rule::to_tvl() const {
  std::string s;
  to_tvl(s);
  return s;
}

}  // namespace torvane::core
