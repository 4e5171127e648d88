// Numeric evaluation: promotion, operators, failures and built-ins.
#include "reason_support.hpp"
#include "torvane/core/reason/arith.hpp"

using namespace reason_test;
using namespace torvane::core;

namespace {
// The expression of (bind ?v EXPR) as the parser reads it.
ArithExpr expr(const std::string& text) {
  // Wraps the text in a complete rule, whose head uses the variable that bind supplies.
  Theory t = tvl("(normally r (bind ?v " + text + ") (out ?v))");
  // The bind is the first body part of the only rule; std::get throws if another built-in stands
  // there. The expression is returned by value, because the theory ends with this function.
  return std::get<Bind>(t.rules()[0].body[0].builtin().v).expr;
}

std::string kind_name(const NumericValue& n) {
  switch (n.kind()) {
    case NumericValue::Kind::Integer: return "Integer";
    case NumericValue::Kind::Decimal: return "Decimal";
    case NumericValue::Kind::Float: return "Float";
  }
  return "";
}

// Puts kind and value into one string, such as "Decimal 3.5", so that a table row checks the
// promotion too. A failure gives its message instead.
std::string eval_text(const std::string& text, const Bindings& b = {}) {
  auto r = arith::eval(expr(text), b);
  if (!r) return r.error().display();
  return kind_name(*r) + " " + r->to_string();
}
}  // namespace

// Operands are promoted to the widest kind among them, in the order Integer, Decimal, Float. This
// holds for min as well: (min 1 2.5e0) is Float 1. Integers stay integers except under / and under
// ** with a negative exponent, which give a Decimal.
TEST(Arith, Evaluation) {
  struct C {
    const char* expr;
    const char* result;
  };
  // A single operand is negated by - and inverted by /, so (/ 4) is 0.25. div rounds down and rem
  // takes the sign of the divisor: -7 div 2 is -4, which leaves -7 + 8 = 1.
  std::vector<C> cases = {
      {"(+)", "Integer 0"},
      {"(*)", "Integer 1"},
      {"(+ 1 2 3)", "Integer 6"},
      {"(- 5)", "Integer -5"},
      {"(- 10 1 2)", "Integer 7"},
      {"(+ 1 0.5)", "Decimal 1.5"},
      {"(+ 1 0.5e0)", "Float 1.5"},
      {"(/ 7 2)", "Decimal 3.5"},
      {"(/ 4)", "Decimal 0.25"},
      {"(/ 1 3)", "Decimal 0.3333333333333333333333333333"},
      {"(div 7 2)", "Integer 3"},
      {"(div -7 2)", "Integer -4"},
      {"(rem -7 2)", "Integer 1"},
      {"(rem 7 -2)", "Integer -1"},
      {"(div 7 2.0)", "type error in div: expected Integer, found Decimal"},
      {"(rem 7.5e0 2)", "type error in rem: expected Integer, found Float"},
      {"(div 5 0)", "division by zero"},
      {"(/ 1 0)", "division by zero"},
      {"(/ 0)", "division by zero"},
      {"(/ 1.5e0 0)", "division by zero"},
      {"(div -9223372036854775808 -1)", "integer overflow"},
      {"(- -9223372036854775808)", "integer overflow"},
      {"(abs -9223372036854775808)", "integer overflow"},
      {"(+ 9223372036854775807 1)", "integer overflow"},
      {"(* 7922816251426433759354395033.5 20)", "decimal overflow"},
      {"(* 1e300 1e300)", "non-finite number"},
      {"(** 2 10)", "Integer 1024"},
      {"(** 2 -2)", "Decimal 0.25"},
      {"(** 0 -1)", "division by zero"},
      {"(** 0 0)", "Integer 1"},
      {"(** 2 64)", "integer overflow"},
      {"(** 1.5 2)", "Decimal 2.25"},
      {"(** 4.0 0.5)", "Decimal 2"},
      {"(** -8 0.5)", "type error in **: expected non-negative base, found negative base with fractional exponent"},
      {"(** -8 0.5e0)", "non-finite number"},
      {"(** 10.0 100000000000000000000.0)", "decimal overflow"},
      {"(min 1 2.5e0)", "Float 1"},
      {"(max 2 2.0)", "Decimal 2"},
      {"(min 3 1 2)", "Integer 1"},
      {"(abs -2.50)", "Decimal 2.50"},
  };
  // INT64_MIN has no positive counterpart in 64 bits, so negating it, taking its absolute value or
  // dividing it by -1 has to report an overflow.
  for (const C& c : cases) EXPECT_EQ(eval_text(c.expr), c.result) << c.expr;
}

// A symbol that spells a number is read as that number: "42" as an Integer, "2.50" as a Decimal
// with its scale. Other symbols and time points are type errors, and a missing variable is named
// in its message.
TEST(Arith, Variables) {
  Bindings b;
  b.bind_value(intern::intern("?n"), Value::symbol("42"));
  b.bind_value(intern::intern("?d"), Value::symbol("2.50"));
  b.bind_value(intern::intern("?s"), Value::symbol("abc"));
  b.bind_point(intern::intern("?t"), TimePoint::moment(5));
  // Adding the integer 0 changes neither kind nor scale, so the result shows how the binding was
  // read.
  EXPECT_EQ(eval_text("(+ ?n 0)", b), "Integer 42");
  EXPECT_EQ(eval_text("(+ ?d 0)", b), "Decimal 2.50");
  EXPECT_EQ(eval_text("(+ ?s 0)", b), "type error in var: expected numeric, found symbol");
  EXPECT_EQ(eval_text("(+ ?t 0)", b), "type error in var: expected numeric, found temporal");
  EXPECT_EQ(eval_text("(+ ?zz 0)", b), "unbound variable ?zz");
}

TEST(Arith, BuiltinsAndEquality) {
  auto builtin = [](const std::string& text) {
    // The built-in comes first, so it is body part 0; (x) gives the rule an ordinary literal
    // beside it.
    Theory t = tvl("(normally r (and " + text + " (x)) (out))");
    return t.rules()[0].body[0].builtin();
  };
  Symbol x = intern::intern("?x");
  auto bind = builtin("(bind ?x (+ 1 2))");
  // With ?x unbound, bind calculates the value and returns it in the new bindings.
  auto r = arith::eval_builtin(bind, {});
  ASSERT_TRUE(r && r->satisfied);
  EXPECT_EQ(*r->bindings.value(x), Value::integer(3));
  Bindings dec;
  // With ?x already bound, bind becomes a numeric comparison: 3.0 equals 3, and the bindings come
  // back unchanged.
  dec.bind_value(x, Value::decimal(*Decimal::parse("3.0")));
  r = arith::eval_builtin(bind, dec);
  ASSERT_TRUE(r && r->satisfied);
  EXPECT_EQ(r->bindings, dec);
  Bindings sym;
  // A symbol that is no number simply does not match. That is an unsatisfied result, not the type
  // error that arithmetic on it would give.
  sym.bind_value(x, Value::symbol("three"));
  r = arith::eval_builtin(bind, sym);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->satisfied);
  // Operands of different kinds are compared by their numeric value.
  EXPECT_TRUE(arith::eval_builtin(builtin("(= 1 1.0)"), {})->satisfied);
  EXPECT_TRUE(arith::eval_builtin(builtin("(= 0.1 1e-1)"), {})->satisfied);
  EXPECT_TRUE(arith::eval_builtin(builtin("(<= 2 2)"), {})->satisfied);
  EXPECT_FALSE(arith::eval_builtin(builtin("(> 2 3)"), {})->satisfied);
  // A failure inside an operand is passed on and not taken for a false comparison.
  EXPECT_EQ(arith::eval_builtin(builtin("(> (/ 1 0) 3)"), {}).error().kind, ArithError::Kind::DivisionByZero);

  EXPECT_TRUE(arith::numeric_eq(NumericValue::integer(30), NumericValue::floating(3e1)));
  EXPECT_TRUE(arith::numeric_eq(NumericValue::integer(30), NumericValue::decimal(*Decimal::parse("30.00"))));
  // An infinite result has no Value form, so the conversion yields nothing.
  EXPECT_FALSE(arith::to_value(NumericValue::floating(__builtin_inf())));
  // Negative zero loses its sign on the way to a Value.
  EXPECT_EQ(arith::to_value(NumericValue::floating(-0.0))->to_string(), "0");
  // Here the symbol is not read as a number, unlike in the evaluation of an expression.
  EXPECT_FALSE(arith::values_equal(Value::symbol("42"), Value::integer(42)));
}
