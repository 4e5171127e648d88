#pragma once
// The records a TVL text becomes and that every later stage reads.
// Structural equality (operator==) compares every field, decimals by value;
// `Literal::eq` is the narrower identity used by explanations.
#include <compare>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "torvane/core/decimal.hpp"
#include "torvane/core/intern.hpp"

namespace torvane::core {

// IEEE equality, except that NaN equals NaN (records compare as data).
inline bool same_double(double a, double b) { return a == b || (a != a && b != b); }

// A plain argument value.
class Value {
 public:
  enum class Kind : std::uint8_t { Symbol, Integer, Decimal, Float };
  Value() : v_(Symbol{0}) {}
  static Value symbol(Symbol s) { return Value(Rep(std::in_place_index<0>, s)); }
  static Value symbol(std::string_view name) { return symbol(intern::intern(name)); }
  static Value integer(std::int64_t i) { return Value(Rep(std::in_place_index<1>, i)); }
  static Value decimal(const Decimal& d) { return Value(Rep(std::in_place_index<2>, d)); }
  static Value floating(double f) { return Value(Rep(std::in_place_index<3>, f)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_symbol() const { return v_.index() == 0; }
  Symbol as_symbol() const { return std::get<0>(v_); }
  std::int64_t as_integer() const { return std::get<1>(v_); }
  const Decimal& as_decimal() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  bool is_variable() const { return is_symbol() && core::is_variable(as_symbol()); }

  // Short form: symbol names as interned, decimals with their own scale,
  // floats in shortest round-trip form without exponent.
  void fmt(std::string& out) const;
  std::string to_string() const;
  // TVL form: reads back as the same value (a float keeps an exponent).
  void to_tvl(std::string& out) const;
  std::string to_tvl() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Rep = std::variant<Symbol, std::int64_t, Decimal, double>;
  explicit Value(Rep r) : v_(std::move(r)) {}
  Rep v_;
};

// The value of an arithmetic expression.
class NumericValue {
 public:
  enum class Kind : std::uint8_t { Integer, Decimal, Float };
  NumericValue() : v_(std::int64_t{0}) {}
  static NumericValue integer(std::int64_t i) { return NumericValue(Rep(std::in_place_index<0>, i)); }
  static NumericValue decimal(const Decimal& d) { return NumericValue(Rep(std::in_place_index<1>, d)); }
  static NumericValue floating(double f) { return NumericValue(Rep(std::in_place_index<2>, f)); }
  Kind kind() const { return static_cast<Kind>(v_.index()); }
  std::int64_t as_integer() const { return std::get<0>(v_); }
  const Decimal& as_decimal() const { return std::get<1>(v_); }
  double as_float() const { return std::get<2>(v_); }

  void fmt(std::string& out) const;
  std::string to_string() const;
  // As an arithmetic operand that reads back as the same variant.
  void to_tvl(std::string& out) const;

  friend bool operator==(const NumericValue& a, const NumericValue& b);

 private:
  using Rep = std::variant<std::int64_t, Decimal, double>;
  explicit NumericValue(Rep r) : v_(std::move(r)) {}
  Rep v_;
};

enum class NaryOp : std::uint8_t { Add, Sub, Mul, Div, Min, Max };
enum class BinaryOp : std::uint8_t { IntDiv, Rem, Pow };
enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Gt, Le, Ge };

std::string_view op_text(NaryOp op);
std::string_view op_text(BinaryOp op);
std::string_view op_text(CompareOp op);

// An arithmetic expression tree. Binary nodes hold two operands, unary one.
class ArithExpr {
 public:
  enum class Form : std::uint8_t { Number, Var, Nary, Binary, Unary };
  ArithExpr() : num_() {}
  ArithExpr(const ArithExpr& o) : form_(o.form_), op_(o.op_) { construct_from(o); }
  ArithExpr(ArithExpr&& o) noexcept : form_(o.form_), op_(o.op_) { construct_from(std::move(o)); }
  ArithExpr& operator=(const ArithExpr& o) {
    if (this != &o) {
      ArithExpr copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  ArithExpr& operator=(ArithExpr&& o) noexcept {
    if (this != &o) {
      destroy();
      form_ = o.form_;
      op_ = o.op_;
      construct_from(std::move(o));
    }
    return *this;
  }
  ~ArithExpr() { destroy(); }

  static ArithExpr make_number(NumericValue n);
  static ArithExpr make_var(Symbol s);
  static ArithExpr make_nary(NaryOp op, std::vector<ArithExpr> operands);
  static ArithExpr make_binary(BinaryOp op, ArithExpr left, ArithExpr right);
  static ArithExpr make_abs(ArithExpr operand);

  Form form() const { return form_; }
  NaryOp nary_op() const { return static_cast<NaryOp>(op_); }
  BinaryOp binary_op() const { return static_cast<BinaryOp>(op_); }
  const NumericValue& number() const { return num_; }  // Number
  Symbol var() const { return var_; }                   // Var
  const std::vector<ArithExpr>& operands() const;                     // Nary, Binary, Unary

  void fmt(std::string& out) const;  // short form, also the TVL form
  std::string to_string() const;
  // As fmt, except that floats keep an exponent and names are quoted when
  // needed, so the text reads back as the same tree.
  void to_tvl(std::string& out) const;

  friend bool operator==(const ArithExpr& a, const ArithExpr& b);

 private:
  bool has_operands() const { return form_ == Form::Nary || form_ == Form::Binary || form_ == Form::Unary; }
  void destroy() {
    if (has_operands()) ops_.~vector();
    else if (form_ == Form::Number) num_.~NumericValue();
  }
  // Builds the member that `form_` names from `o`, which has the same form.
  template <class O>
  void construct_from(O&& o) {
    if (has_operands()) new (&ops_) std::vector<ArithExpr>(std::forward<O>(o).ops_);
    else if (form_ == Form::Number) new (&num_) NumericValue(o.num_);
    else var_ = o.var_;
  }
  std::vector<ArithExpr>& reset_to_operands(Form f, std::uint8_t op) {
    destroy();
    form_ = f;
    op_ = op;
    return *new (&ops_) std::vector<ArithExpr>();
  }

  // The form tells which member is live; no separate tag, so that an
  // expression takes 32 bytes.
  union {
    NumericValue num_;            // Number
    Symbol var_;                  // Var
    std::vector<ArithExpr> ops_;  // Nary, Binary, Unary
  };
  Form form_ = Form::Number;
  std::uint8_t op_ = 0;  // NaryOp or BinaryOp code
};

// A body-literal argument: a plain value or an arithmetic expression.
using BodyArg = std::variant<Value, ArithExpr>;

class TimePoint {
 public:
  enum class Kind : std::uint8_t { NegInf, Moment, PosInf };
  constexpr TimePoint() = default;  // NegInf
  static constexpr TimePoint neg_inf() { return TimePoint(Kind::NegInf, 0); }
  static constexpr TimePoint pos_inf() { return TimePoint(Kind::PosInf, 0); }
  static constexpr TimePoint moment(std::int64_t ms) { return TimePoint(Kind::Moment, ms); }
  constexpr Kind kind() const { return kind_; }
  constexpr bool is_moment() const { return kind_ == Kind::Moment; }
  constexpr std::int64_t millis() const { return ms_; }

  void fmt(std::string& out) const;  // "-inf", "+inf" or the count
  std::string to_string() const;
  std::string to_tvl() const;  // "-inf", "inf", the count or (moment "...")
  void to_tvl(std::string& out) const;
  // "%Y-%m-%dT%H:%M:%S%.3fZ"; nothing for infinities and out-of-calendar moments.
  std::optional<std::string> to_rfc3339() const;
  std::string debug() const;  // NegInf, Moment(n), PosInf

  friend constexpr bool operator==(const TimePoint& a, const TimePoint& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Moment || a.ms_ == b.ms_);
  }
  friend constexpr std::strong_ordering operator<=>(const TimePoint& a, const TimePoint& b) {
    if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
    if (a.kind_ == Kind::Moment) return a.ms_ <=> b.ms_;
    return std::strong_ordering::equal;
  }

 private:
  constexpr TimePoint(Kind k, std::int64_t ms) : kind_(k), ms_(ms) {}
  Kind kind_ = Kind::NegInf;
  std::int64_t ms_ = 0;
};

struct Interval {
  TimePoint start = TimePoint::neg_inf();
  TimePoint end = TimePoint::pos_inf();
  bool is_whole() const { return start.kind() == TimePoint::Kind::NegInf && end.kind() == TimePoint::Kind::PosInf; }
  friend bool operator==(const Interval&, const Interval&) = default;
};

// A time point or a time variable.
struct TimeTerm {
  std::variant<TimePoint, Symbol> v;
  static TimeTerm point(TimePoint p) { return {p}; }
  static TimeTerm variable(Symbol s) { return {s}; }
  bool is_variable() const { return v.index() == 1; }
  const TimePoint& as_point() const { return std::get<0>(v); }
  Symbol as_variable() const { return std::get<1>(v); }
  void to_tvl(std::string& out) const;
  friend bool operator==(const TimeTerm&, const TimeTerm&) = default;
};

// An optional value kept on the heap, copied deeply: for rarely set
// fields that would otherwise widen every record.
template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(const OptionalBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  template <class... A>
  T& emplace(A&&... a) {
    p_ = std::make_unique<T>(std::forward<A>(a)...);
    return *p_;
  }
  void reset() { p_.reset(); }
  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : !a.p_ && !b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// The operator text is interned: "O" obligation, "P" permission, "F"
// prohibition (any other text is carried through unchanged).
struct Modal {
  Symbol op = 0;
  bool negated = false;
  static Modal of(std::string_view op_text, bool negated = false) { return {intern::intern(op_text), negated}; }
  static Modal obligation();
  static Modal permission();
  static Modal forbidden();
  std::string_view op_text() const { return intern::resolve(op); }
  friend bool operator==(const Modal&, const Modal&) = default;
};
// Short form of an optional modal: "", "[O]" or "[-O]".
void fmt_modal(std::string& out, const std::optional<Modal>& m);

// The temporal fields of a literal. Nearly every literal has them all at
// their defaults, so a literal holds them in a box that is absent then.
struct LiteralTime {
  Interval bounds;
  std::optional<std::pair<TimeTerm, TimeTerm>> time_terms;
  std::optional<Symbol> interval_var;
  bool is_default() const { return bounds.is_whole() && !time_terms && !interval_var; }
  friend bool operator==(const LiteralTime&, const LiteralTime&) = default;
};

namespace detail {
inline constinit const LiteralTime kDefaultLiteralTime{};
}

// A predicate applied to arguments. `Arg` is Value for heads, facts and
// conclusions, BodyArg for rule bodies.
// The layout of the TVL writer: everything on one line, or the listing of
// an export meant for reading, where a rule's body and head stand on lines
// of their own, indented two spaces (a rule without body stays on one
// line), and an atom without arguments is written bare wherever it reads
// back as itself. Both read back as the same rules.
enum class TvlLayout : std::uint8_t { Line, Listing };

template <class Arg>
struct BasicLiteral {
  Symbol predicate = 0;
  bool negated = false;
  std::optional<Modal> modal;
  std::vector<Arg> args;

  // Time bounds (NegInf, PosInf) unless set; time terms and interval
  // variable absent unless set.
  const Interval& bounds() const { return time().bounds; }
  const std::optional<std::pair<TimeTerm, TimeTerm>>& time_terms() const { return time().time_terms; }
  std::optional<Symbol> interval_var() const { return time().interval_var; }
  void set_bounds(const Interval& b) {
    if (time_ || !b.is_whole()) edit_time([&](LiteralTime& t) { t.bounds = b; });
  }
  void set_time_terms(const std::optional<std::pair<TimeTerm, TimeTerm>>& terms) {
    if (time_ || terms) edit_time([&](LiteralTime& t) { t.time_terms = terms; });
  }
  void set_time_terms(const TimeTerm& start, const TimeTerm& end) {
    edit_time([&](LiteralTime& t) { t.time_terms.emplace(start, end); });
  }
  void set_interval_var(std::optional<Symbol> v) {
    if (time_ || v) edit_time([&](LiteralTime& t) { t.interval_var = v; });
  }
  // All temporal fields at once, as another literal has them.
  const LiteralTime& time() const { return time_ ? *time_ : detail::kDefaultLiteralTime; }
  void set_time(const LiteralTime& t) {
    if (t.is_default()) time_.reset();
    else time_.emplace(t);
  }

  std::string_view name() const { return intern::resolve(predicate); }
  // The complement: negation flipped, every other field kept.
  BasicLiteral negated_copy() const {
    BasicLiteral c = *this;
    c.negated = !c.negated;
    return c;
  }
  void fmt(std::string& out) const;  // short form
  std::string to_string() const;
  std::string to_tvl() const;
  void to_tvl(std::string& out, TvlLayout layout = TvlLayout::Line) const;
  // Predicate, negation, modal and arguments equal (decimals by value);
  // time bounds, terms and the interval variable do not take part.
  bool eq(const BasicLiteral& o) const;

  // Every field, the temporal ones by value: an absent box equals a box
  // holding the defaults.
  friend bool operator==(const BasicLiteral& a, const BasicLiteral& b) {
    return a.predicate == b.predicate && a.negated == b.negated && a.modal == b.modal && a.args == b.args &&
           a.time() == b.time();
  }

 private:
  template <class F>
  void edit_time(F f) {
    if (!time_) time_.emplace();
    f(*time_);
    if (time_->is_default()) time_.reset();
  }
  OptionalBox<LiteralTime> time_;
};

using Literal = BasicLiteral<Value>;
using BodyLiteral = BasicLiteral<BodyArg>;

Literal make_literal(std::string_view predicate, bool negated, std::optional<Modal> modal,
                     std::vector<Value> args, Interval bounds = {});
BodyLiteral make_body_literal(std::string_view predicate, bool negated, std::optional<Modal> modal,
                              std::vector<BodyArg> args, Interval bounds = {});
Literal atom_literal(std::string_view name);
Literal negated_atom_literal(std::string_view name);
BodyLiteral to_body_form(const Literal& l);

struct Bind {
  Symbol var = 0;
  ArithExpr expr;
  friend bool operator==(const Bind&, const Bind&) = default;
};
struct Compare {
  CompareOp op = CompareOp::Eq;
  ArithExpr left, right;
  friend bool operator==(const Compare&, const Compare&) = default;
};
struct Builtin {
  std::variant<Bind, Compare> v;
  void fmt(std::string& out) const;  // short form, also the TVL form
  std::string to_string() const;
  void to_tvl(std::string& out) const;
  friend bool operator==(const Builtin&, const Builtin&) = default;
};

struct BodyElement {
  std::variant<BodyLiteral, Builtin> v;
  bool is_literal() const { return v.index() == 0; }
  const BodyLiteral& literal() const { return std::get<0>(v); }
  const Builtin& builtin() const { return std::get<1>(v); }
  void fmt(std::string& out) const;
  std::string to_string() const;
  void to_tvl(std::string& out, TvlLayout layout = TvlLayout::Line) const;
  std::string to_tvl() const;
  friend bool operator==(const BodyElement&, const BodyElement&) = default;
};

enum class AllenRelation : std::uint8_t {
  Before, After, Meets, MetBy, Overlaps, OverlappedBy, Contains, Within,
  Starts, StartedBy, Finishes, FinishedBy, Equals
};
std::string_view allen_name(AllenRelation r);
std::optional<AllenRelation> allen_from_name(std::string_view name);
bool allen_holds(AllenRelation r, const Interval& a, const Interval& b);

struct AllenConstraint {
  Symbol first = 0, second = 0;
  AllenRelation relation = AllenRelation::Before;
  void to_tvl(std::string& out) const;
  std::string to_tvl() const;
  friend bool operator==(const AllenConstraint&, const AllenConstraint&) = default;
};

enum class StateKind : std::uint8_t { ActiveAt, PastAt, FutureAt };
std::string_view state_kind_name(StateKind k);

struct StateQuery {
  TimeTerm time;
  Symbol interval_var = 0;
  StateKind kind = StateKind::ActiveAt;
  void to_tvl(std::string& out) const;
  std::string to_tvl() const;
  friend bool operator==(const StateQuery&, const StateQuery&) = default;
};

enum class RuleKind : std::uint8_t { Fact, Strict, Defeasible, Defeater };
std::string_view rule_keyword(RuleKind k);

// The fields of a rule that only temporal and grounded rules set, held in
// one box that is absent while all of them have their defaults.
struct RuleExtras {
  Interval window;
  std::vector<AllenConstraint> allen;
  std::vector<StateQuery> state_queries;
  std::optional<std::string> source_label;  // on a grounded instance: the rule it was made from
  bool is_default() const { return window.is_whole() && allen.empty() && state_queries.empty() && !source_label; }
  friend bool operator==(const RuleExtras&, const RuleExtras&) = default;
};

namespace detail {
inline constinit const RuleExtras kDefaultRuleExtras{};
}

// One rule. The head is held directly, so a rule always has exactly one.
struct Rule {
  std::string label;
  RuleKind kind = RuleKind::Fact;
  std::vector<BodyElement> body;
  Literal head_literal;

  static Rule make(std::string label, RuleKind kind, std::vector<BodyElement> body, Literal head);
  const Literal& head() const { return head_literal; }

  const Interval& window() const { return extras().window; }
  const std::vector<AllenConstraint>& allen() const { return extras().allen; }
  const std::vector<StateQuery>& state_queries() const { return extras().state_queries; }
  const std::optional<std::string>& source_label() const { return extras().source_label; }
  void set_window(const Interval& w) {
    if (extras_ || !w.is_whole()) edit([&](RuleExtras& x) { x.window = w; });
  }
  void set_allen(std::vector<AllenConstraint> a) {
    if (extras_ || !a.empty()) edit([&](RuleExtras& x) { x.allen = std::move(a); });
  }
  void add_allen(const AllenConstraint& a) {
    edit([&](RuleExtras& x) { x.allen.push_back(a); });
  }
  void set_state_queries(std::vector<StateQuery> q) {
    if (extras_ || !q.empty()) edit([&](RuleExtras& x) { x.state_queries = std::move(q); });
  }
  void add_state_query(const StateQuery& q) {
    edit([&](RuleExtras& x) { x.state_queries.push_back(q); });
  }
  void set_source_label(std::optional<std::string> l) {
    if (extras_ || l) edit([&](RuleExtras& x) { x.source_label = std::move(l); });
  }
  const RuleExtras& extras() const { return extras_ ? *extras_ : detail::kDefaultRuleExtras; }

  std::string to_tvl() const;
  void to_tvl(std::string& out, TvlLayout layout = TvlLayout::Line) const;
  // Every field, the rare ones by value: an absent box equals a box holding
  // the defaults.
  friend bool operator==(const Rule& a, const Rule& b) {
    return a.label == b.label && a.kind == b.kind && a.body == b.body && a.head_literal == b.head_literal &&
           a.extras() == b.extras();
  }

 private:
  template <class F>
  void edit(F f) {
    if (!extras_) extras_.emplace();
    f(*extras_);
    if (extras_->is_default()) extras_.reset();
  }
  OptionalBox<RuleExtras> extras_;
};

// One text or a list of texts.
struct MetaValue {
  std::variant<std::string, std::vector<std::string>> v;
  static MetaValue text(std::string s) { return {std::move(s)}; }
  static MetaValue list(std::vector<std::string> l) { return {std::move(l)}; }
  bool is_text() const { return v.index() == 0; }
  const std::string& as_text() const { return std::get<0>(v); }
  const std::vector<std::string>& as_list() const { return std::get<1>(v); }
  friend bool operator==(const MetaValue&, const MetaValue&) = default;
};

enum class DecayModel : std::uint8_t { Exponential, Linear, Step };
std::string_view decay_name(DecayModel m);

// Why an alternative lost, and how a conflict was resolved, in explanations.
enum class DefeatReason : std::uint8_t { Superiority, Defeater, Conflict, BodyUnprovable };
enum class ResolutionReason : std::uint8_t { Superiority, DefinitePriority, TeamDefeat };
std::string_view reason_text(DefeatReason r);
std::string_view reason_text(ResolutionReason r);

// Written bare when every character is alphanumeric or one of "+-.:?_~",
// otherwise quoted with backslash escapes; the empty text is "".
std::string quote_atom(std::string_view text);
void quote_atom(std::string& out, std::string_view text);

// Shortest round-trip text of a double without exponent (3.0 is "3");
// "inf", "-inf", "NaN" for the non-finite values.
void format_float(std::string& out, double v);
std::string format_float(double v);

}  // namespace torvane::core
