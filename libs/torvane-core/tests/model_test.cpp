/*
 * Checks the model types: their display and TVL text, their equality, and the copying of fields
 * that are rarely set. Values, time points, literals, expressions and rules are built through
 * their factory functions, changed through setters, and compared with expected strings or with
 * each other. The Allen relations between intervals and the quoting of atoms have tests of their
 * own.
 */
#include <gtest/gtest.h>

#include "torvane/core/model.hpp"

using namespace torvane::core;

namespace {
Value sym(const char* s) { return Value::symbol(s); }
// Dereferences without a check, so it may only be given text that the default syntax accepts.
Decimal dec(const char* s) { return *Decimal::parse(s); }
}  // namespace

// The display form adds no quotes and may hide the kind of a number. The TVL form keeps the kind
// visible: a decimal has a point, so 5 becomes 5.0, and a float has an exponent, so 3.0 becomes
// 3e0. Symbols with characters such as a space, a slash or a quote are put in quotes there, with
// inner quotes and backslashes escaped.
TEST(TextForms, ValuesShortAndTvl) {
  struct Case {
    Value v;
    const char* short_form;
    const char* tvl;
  } cases[] = {
      {sym("?x"), "?x", "?x"},
      {sym("_"), "_", "_"},
      {sym("a b"), "a b", "\"a b\""},
      {sym("a/b"), "a/b", "\"a/b\""},
      {sym("say \"hi\\\""), "say \"hi\\\"", "\"say \\\"hi\\\\\\\"\""},
      {sym(""), "", "\"\""},
      {sym("12:30"), "12:30", "12:30"},
      {sym("über"), "über", "über"},
      {Value::integer(-7), "-7", "-7"},
      {Value::decimal(dec("1.50")), "1.50", "1.50"},
      {Value::decimal(Decimal::from_i64(5)), "5", "5.0"},
      {Value::floating(3.0), "3", "3e0"},
      {Value::floating(0.1), "0.1", "1e-1"},
      {Value::floating(2500), "2500", "2.5e3"},
      {Value::floating(-1e300), nullptr, "-1e300"},
      {Value::floating(1.5e-7), "0.00000015", "1.5e-7"},
  };
  for (const Case& c : cases) {
    // Null marks the value whose 301 digits are checked after the loop.
    if (c.short_form) {
      EXPECT_EQ(c.v.to_string(), c.short_form);
    }
    EXPECT_EQ(c.v.to_tvl(), c.tvl);
  }
  EXPECT_EQ(Value::floating(-1e300).to_string(), "-1" + std::string(300, '0'));
  EXPECT_EQ(format_float(__builtin_nan("")), "NaN");
  EXPECT_EQ(format_float(-__builtin_inf()), "-inf");
}

// The TVL form turns from a bare number into a date at a magnitude of 10^9 ms: 999999999 stays a
// number, 1000000000 and -1000000000 become UTC dates. The infinities are points of their own,
// below and above even the extreme moments.
TEST(TextForms, TimePoints) {
  EXPECT_EQ(TimePoint::pos_inf().to_string(), "+inf");
  EXPECT_EQ(TimePoint::pos_inf().to_tvl(), "inf");
  EXPECT_EQ(TimePoint::neg_inf().to_tvl(), "-inf");
  EXPECT_EQ(TimePoint::moment(999999999).to_tvl(), "999999999");
  EXPECT_EQ(TimePoint::moment(1000000000).to_tvl(), "(moment \"1970-01-12T13:46:40.000Z\")");
  EXPECT_EQ(TimePoint::moment(-1000000000).to_tvl(), "(moment \"1969-12-20T10:13:20.000Z\")");
  // Far above the threshold, yet written as a bare number again, so large moments are not sure to
  // come out as dates.
  EXPECT_EQ(TimePoint::moment(INT64_MAX).to_tvl(), "9223372036854775807");
  // Years outside 0000-9999 carry a sign, which the moment reader accepts.
  EXPECT_EQ(TimePoint::moment(253402300800000).to_tvl(), "(moment \"+10000-01-01T00:00:00.000Z\")");
  EXPECT_EQ(TimePoint::moment(-62198755200000).to_tvl(), "(moment \"-0001-01-01T00:00:00.000Z\")");
  EXPECT_EQ(TimePoint::moment(5).debug(), "Moment(5)");
  EXPECT_LT(TimePoint::neg_inf(), TimePoint::moment(INT64_MIN));
  EXPECT_LT(TimePoint::moment(INT64_MAX), TimePoint::pos_inf());
}

// The second argument of make_literal is the negation, the third an optional modal, then come the
// arguments and the optional bounds. Bounds that are left out do not show in the text.
TEST(TextForms, Literals) {
  Literal p = make_literal("p", true, std::nullopt, {sym("a"), Value::integer(5)});
  EXPECT_EQ(p.to_string(), "~p(a, 5)");
  EXPECT_EQ(p.to_tvl(), "(not (p a 5))");
  Literal o = p;
  // The modal has a negation of its own, shown as the minus inside the brackets and apart from the
  // ~ of the literal.
  o.modal = Modal::of("O", true);
  EXPECT_EQ(o.to_string(), "[-O]~p(a, 5)");
  Literal b = make_literal("p", false, std::nullopt, {sym("a")}, {TimePoint::moment(1000), TimePoint::pos_inf()});
  EXPECT_EQ(b.to_string(), "p(a)[1000,+inf]");
  Literal spec = make_literal("p", true, Modal::of("O", true), {sym("a")}, {TimePoint::moment(1000), TimePoint::pos_inf()});
  // From the outside in: the bounds, the negated modal O written as must, and the negated atom.
  // Each of the two negations needs its own not.
  EXPECT_EQ(spec.to_tvl(), "(during (not (must (not (p a)))) 1000 inf)");
  EXPECT_EQ(atom_literal("").to_tvl(), "(\"\")");
  EXPECT_EQ(atom_literal("").to_string(), "");
  EXPECT_EQ(atom_literal("q").to_tvl(), "(q)");
  // Keyword-named predicates without arguments are written as atoms.
  EXPECT_EQ(atom_literal("not").to_tvl(), "not");
  // Interval variable and time terms have no short form, and do not take part in eq.
  Literal iv = atom_literal("q");
  iv.set_interval_var(intern::intern("?i"));
  EXPECT_EQ(iv.to_string(), "q");
  EXPECT_EQ(iv.to_tvl(), "(during (q) ?i)");
  EXPECT_TRUE(iv.eq(atom_literal("q")));
  // Unlike eq, operator== does compare the interval variable, so one cannot stand in for the
  // other.
  EXPECT_FALSE(iv == atom_literal("q"));
  // Several temporal fields nest, so none is lost.
  iv.set_time_terms(TimeTerm::variable(intern::intern("?s")), TimeTerm::point(TimePoint::moment(5)));
  // The order of the setter calls does not decide the nesting: the bounds, set last, come out
  // innermost, and the interval variable, set first, outermost.
  iv.set_bounds({TimePoint::moment(1), TimePoint::moment(2)});
  EXPECT_EQ(iv.to_tvl(), "(during (during (during (q) 1 2) ?s 5) ?i)");
  EXPECT_TRUE(p.negated_copy().eq(make_literal("p", false, std::nullopt, {sym("a"), Value::integer(5)})));
  // Arguments are compared together with their kind, so integer 1 differs from decimal 1.0, while
  // two decimals compare by value whatever their scale.
  EXPECT_FALSE(make_literal("p", false, std::nullopt, {Value::integer(1)})
                   .eq(make_literal("p", false, std::nullopt, {Value::decimal(dec("1.0"))})));
  EXPECT_TRUE(make_literal("p", false, std::nullopt, {Value::decimal(dec("1.0"))})
                  .eq(make_literal("p", false, std::nullopt, {Value::decimal(dec("1.00"))})));
}

// Expressions print as prefix lists. The rule is then extended in steps, to show how its body text
// changes with each part.
TEST(TextForms, ExpressionsAndRules) {
  Symbol x = intern::intern("?x"), y = intern::intern("?y");
  ArithExpr sum = ArithExpr::make_nary(
      NaryOp::Add, {ArithExpr::make_var(x), ArithExpr::make_nary(NaryOp::Mul, {ArithExpr::make_number(NumericValue::integer(2)),
                                                                           ArithExpr::make_var(y)})});
  EXPECT_EQ(sum.to_string(), "(+ ?x (* 2 ?y))");
  EXPECT_EQ(ArithExpr::make_nary(NaryOp::Add, {}).to_string(), "(+)");
  EXPECT_EQ(ArithExpr::make_nary(NaryOp::Min, {ArithExpr::make_var(intern::intern("?a"))}).to_string(), "(min ?a)");
  ArithExpr f = ArithExpr::make_binary(BinaryOp::Pow, ArithExpr::make_number(NumericValue::floating(2)),
                                       ArithExpr::make_number(NumericValue::decimal(Decimal::from_i64(3))));
  EXPECT_EQ(f.to_string(), "(** 2 3)");
  std::string tvl;
  f.to_tvl(tvl);
  // The kinds that the display form drops are visible here: the float 2 is 2e0 and the decimal 3
  // is "3.", whereas a Value holding a decimal of scale zero is written with ".0".
  EXPECT_EQ(tvl, "(** 2e0 3.)");
  Builtin bind{Bind{y, ArithExpr::make_abs(ArithExpr::make_var(x))}};
  EXPECT_EQ(bind.to_string(), "(bind ?y (abs ?x))");

  BodyLiteral q = to_body_form(make_literal("q", false, std::nullopt, {sym("?x")}));
  Rule one = Rule::make("r1", RuleKind::Defeasible, {BodyElement{q}}, atom_literal("h"));
  EXPECT_EQ(one.to_tvl(), "(normally r1 (q ?x) (h))");
  // A second body part brings in the surrounding and; a single literal is written without it.
  one.add_allen({intern::intern("?a"), intern::intern("?b"), AllenRelation::MetBy});
  EXPECT_EQ(one.to_tvl(), "(normally r1 (and (q ?x) (met-by ?a ?b)) (h))");
  // The text names the interval first and the time second, the reverse of the order of the fields
  // here.
  one.add_state_query({TimeTerm::variable(intern::intern("?t")), intern::intern("?a"), StateKind::PastAt});
  one.set_window({TimePoint::moment(1), TimePoint::pos_inf()});
  EXPECT_EQ(one.to_tvl(), "(during (normally r1 (and (q ?x) (met-by ?a ?b) (past-at ?a ?t)) (h)) 1 inf)");
  Rule empty = Rule::make("s", RuleKind::Strict, {}, atom_literal("h"));
  EXPECT_EQ(empty.to_tvl(), "(always s (and) (h))");
  // A fact shows neither label nor body, while the strict rule above shows its empty body as
  // (and).
  Rule fact = Rule::make("f1", RuleKind::Fact, {}, atom_literal("h"));
  EXPECT_EQ(fact.to_tvl(), "(given (h))");
  // A lone body literal named "and" keeps the conjunction around it.
  Rule andlit = Rule::make("d", RuleKind::Defeater, {BodyElement{to_body_form(atom_literal("and"))}}, atom_literal("h"));
  // Without the outer and, this body would read the same as the empty one above.
  EXPECT_EQ(andlit.to_tvl(), "(except d (and (and)) (h))");
}

TEST(Allen, RelationsFollowTheirTable) {
  auto m = [](std::int64_t v) { return TimePoint::moment(v); };
  // c ends exactly where b starts, so c meets b and is neither before it nor overlapping it; a
  // ends earlier, which leaves the gap that Before needs.
  Interval a{m(2020), m(2021)}, b{m(2022), m(2023)}, c{m(2020), m(2022)};
  EXPECT_TRUE(allen_holds(AllenRelation::Before, a, b));
  EXPECT_FALSE(allen_holds(AllenRelation::Before, c, b));
  EXPECT_TRUE(allen_holds(AllenRelation::Meets, c, b));
  EXPECT_FALSE(allen_holds(AllenRelation::Overlaps, c, b));
  EXPECT_TRUE(allen_holds(AllenRelation::Before, Interval{TimePoint::neg_inf(), m(2020)},
                          Interval{m(2021), TimePoint::pos_inf()}));
  // A default Interval covers the whole time line. Of the relations numbered 0 to 12 only the last
  // holds between it and itself, so equal infinite ends must not count as meeting, starting or
  // finishing. The numbers tie the test to the order of the enumerators.
  Interval whole;
  for (int r = 0; r < 13; ++r)
    EXPECT_EQ(allen_holds(static_cast<AllenRelation>(r), whole, whole), r == 12) << r;
  EXPECT_EQ(allen_from_name("met-by"), AllenRelation::MetBy);
  // Names match exactly: capitals, an underscore for the hyphen and the empty name are refused.
  for (const char* bad : {"During", "BEFORE", "overlapped_by", ""}) EXPECT_FALSE(allen_from_name(bad)) << bad;
  for (int r = 0; r < 13; ++r)
    EXPECT_EQ(allen_from_name(allen_name(static_cast<AllenRelation>(r))), static_cast<AllenRelation>(r));
}

TEST(TextForms, ReasonCodes) {
  EXPECT_EQ(reason_text(DefeatReason::BodyUnprovable), "body unprovable");
  EXPECT_EQ(reason_text(ResolutionReason::DefinitePriority), "definite priority");
}

TEST(QuoteAtom, BareOnlyForTheSafeCharacters) {
  for (const char* bare : {"?x", "_", "a-b", "x.y", "~p", "12:30", "+5", "日本"}) EXPECT_EQ(quote_atom(bare), bare);
  EXPECT_EQ(quote_atom("a(b"), "\"a(b\"");
  EXPECT_EQ(quote_atom("x=y"), "\"x=y\"");
  // A byte that is not UTF-8 forces the quotes but is itself passed through unchanged.
  EXPECT_EQ(quote_atom("\xff"), "\"\xff\"");
}

// The rarely set fields live in a box: a field set back to its default
// compares equal to one never set, and copies do not share the box.
TEST(RareFields, DefaultsEqualAbsentAndCopiesAreDeep) {
  Literal plain = atom_literal("p"), reset = atom_literal("p");
  reset.set_bounds({TimePoint::moment(1), TimePoint::moment(2)});
  reset.set_interval_var(intern::intern("?i"));
  EXPECT_NE(plain, reset);
  // The default is a whole Interval for the bounds and nullopt for the variable; both must be put
  // back before the literals are equal again.
  reset.set_bounds(Interval{});
  reset.set_interval_var(std::nullopt);
  EXPECT_EQ(plain, reset);
  EXPECT_TRUE(reset.bounds().is_whole());
  EXPECT_FALSE(reset.interval_var());

  Literal timed = atom_literal("p");
  timed.set_time_terms(TimeTerm::variable(intern::intern("?s")), TimeTerm::point(TimePoint::moment(5)));
  Literal copy = timed;
  EXPECT_EQ(copy, timed);
  // Clears the copy only. If the two literals shared a box, timed would lose its terms too and
  // fail the checks below.
  copy.set_time_terms(std::nullopt);
  EXPECT_EQ(copy, plain);
  ASSERT_TRUE(timed.time_terms());
  EXPECT_EQ(timed.time_terms()->second, TimeTerm::point(TimePoint::moment(5)));
  // The conversion to the body form has to carry the time fields along.
  EXPECT_EQ(to_body_form(timed).time(), timed.time());

  // b starts as a copy of a and gets a window and a label, which must not reach a. c then copies b
  // and is set back until it equals a, while b keeps its values.
  Rule a = Rule::make("r1", RuleKind::Defeasible, {}, atom_literal("q")), b = a;
  b.set_window({TimePoint::moment(1), TimePoint::pos_inf()});
  b.set_source_label("r0");
  Rule c = b;
  EXPECT_NE(a, b);
  EXPECT_EQ(c, b);
  c.set_window(Interval{});
  c.set_source_label(std::nullopt);
  EXPECT_EQ(c, a);
  EXPECT_EQ(b.window().start, TimePoint::moment(1));
  EXPECT_EQ(b.source_label(), std::optional<std::string>("r0"));
  // Empty lists are defaults as well, so setting them on a rule that has none must make no
  // difference.
  c.set_allen({});
  c.set_state_queries({});
  EXPECT_EQ(c, a);
}

// An expression keeps one of its number, variable or operands by its form:
// copies, moves and assignments across forms keep every node intact.
TEST(RareFields, ExpressionsCopyMoveAndAssignAcrossForms) {
  ArithExpr x = ArithExpr::make_var(intern::intern("?x"));
  ArithExpr n = ArithExpr::make_number(NumericValue::decimal(*Decimal::parse("1.05")));
  // x and tree are used again in later expressions, so building a node from them must leave them
  // intact.
  ArithExpr tree = ArithExpr::make_nary(NaryOp::Mul, {x, ArithExpr::make_abs(n)});
  ArithExpr bin = ArithExpr::make_binary(BinaryOp::Pow, tree, x);
  EXPECT_EQ(bin.to_string(), "(** (* ?x (abs 1.05)) ?x)");

  ArithExpr copy = bin;
  EXPECT_EQ(copy, bin);
  ArithExpr moved = std::move(copy);
  EXPECT_EQ(moved, bin);
  moved = x;  // operands to variable
  EXPECT_EQ(moved, x);
  moved = tree;  // variable to operands
  EXPECT_EQ(moved.to_string(), "(* ?x (abs 1.05))");
  moved = n;  // operands to number
  EXPECT_EQ(moved, n);
  // Self-assignment through a reference: the number must survive, which an assignment that first
  // destroyed its target would break.
  const ArithExpr& self = moved;
  moved = self;
  EXPECT_EQ(moved, n);
  EXPECT_NE(x, n);
  // The operator takes part in equality even when the operands are the same.
  EXPECT_NE(ArithExpr::make_nary(NaryOp::Add, {x}), ArithExpr::make_nary(NaryOp::Sub, {x}));
  // A number has no operands, and asking for them gives an empty range, not an error.
  EXPECT_TRUE(n.operands().empty());
  EXPECT_EQ(bin.operands().size(), 2u);
}
