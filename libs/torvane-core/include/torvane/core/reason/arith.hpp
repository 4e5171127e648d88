#pragma once
// Numeric evaluation of arithmetic expressions and built-ins over integers,
// decimals and floats, and the binding sets that grounding carries.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "torvane/core/model.hpp"

namespace torvane::core {

// A binding set: variable to value, to time point and to interval. Each map
// is kept sorted by symbol, so two sets with the same content compare equal
// whatever order their variables were bound in.
class Bindings {
 public:
  const Value* value(Symbol var) const;
  const TimePoint* point(Symbol var) const;
  const Interval* interval(Symbol var) const;
  // Adds the binding unless the variable is bound in the same map already;
  // false when it was (the map is then unchanged).
  bool bind_value(Symbol var, Value v);
  bool bind_point(Symbol var, TimePoint p);
  bool bind_interval(Symbol var, Interval i);

  const std::vector<std::pair<Symbol, Value>>& values() const { return values_; }
  const std::vector<std::pair<Symbol, TimePoint>>& points() const { return points_; }
  const std::vector<std::pair<Symbol, Interval>>& intervals() const { return intervals_; }
  bool empty() const { return values_.empty() && points_.empty() && intervals_.empty(); }

  std::size_t hash() const;
  friend bool operator==(const Bindings& a, const Bindings& b);

 private:
  std::vector<std::pair<Symbol, Value>> values_;
  std::vector<std::pair<Symbol, TimePoint>> points_;
  std::vector<std::pair<Symbol, Interval>> intervals_;
};

struct ArithError {
  enum class Kind : std::uint8_t { DivisionByZero, IntegerOverflow, DecimalOverflow, UnboundVariable, TypeError, NonFinite };
  Kind kind = Kind::TypeError;
  Symbol variable = 0;                     // UnboundVariable
  std::string operation, expected, found;  // TypeError
  std::string display() const;
  friend bool operator==(const ArithError&, const ArithError&) = default;
};

// Hashes a value so that values equal under numeric equality hash alike
// (30, 30.0 and 3e1 together); symbols never collide by design with numbers.
std::size_t numeric_value_hash(const Value& v);

namespace arith {

tl::expected<NumericValue, ArithError> eval(const ArithExpr& e, const Bindings& b);
std::pair<NumericValue, NumericValue> promote_pair(const NumericValue& a, const NumericValue& b);
bool numeric_eq(const NumericValue& a, const NumericValue& b);
// The argument value of the same variant; nothing for a non-finite float.
std::optional<Value> to_value(const NumericValue& n);
std::optional<NumericValue> to_numeric(const Value& v);
// Symbols by identity, numbers of one kind exactly, numbers of different
// kinds by numeric_eq; a symbol never equals a number.
bool values_equal(const Value& a, const Value& b);

struct BuiltinOutcome {
  bool satisfied = false;
  Bindings bindings;  // the bindings to continue with, when satisfied
};
tl::expected<BuiltinOutcome, ArithError> eval_builtin(const Builtin& b, const Bindings& bindings);

}  // namespace arith
}  // namespace torvane::core
