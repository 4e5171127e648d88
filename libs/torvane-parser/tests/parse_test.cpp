/*
 * Checks what accepted input means, mainly by parsing it and writing the theory back as TVL.
 * Comparing that one string covers labels, normalised numbers, time bounds and metadata together.
 * Where the text cannot tell values apart or omits a label, tests inspect the theory object
 * directly. Further tests cover parsing on several threads at once and automatic labels that meet
 * a label already taken.
 */
#include <gtest/gtest.h>

#include <thread>

#include "torvane/parser/parse.hpp"

using namespace torvane;
using core::Value;

namespace {
// A parsed theory written as TVL: rules in source order, then pairs,
// metadata and tables, so one string states the whole theory.
std::string theory_text(std::string_view src) {
  auto t = parser::parse(src);
  // A failed parse becomes text as well, so a table row can expect an error, and an unexpected one
  // appears in the mismatch.
  if (!t) return "ERROR " + t.error().display();
  return t->to_tvl();
}

struct ParseCase {
  const char* src;
  const char* theory;
};

void run_parse_cases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) EXPECT_EQ(theory_text(c.src), c.theory) << c.src;
}
}  // namespace

// Automatic labels join a letter for the kind of rule (f, r, s or d) to a number counting all
// rules, so the third rule, an always, is s3. A taken label is skipped: after a written r2, the
// next normally becomes r3. Labels of facts are not written back.
TEST(Parse, StatementsAndLabels) {
  // An atom after the keyword is a label only if enough parts follow: (normally p q) has body p
  // and head q, while (normally p q r) is a rule labelled p. A prefer chain is split into
  // neighbouring pairs. Reversed time bounds are swapped, and a window from -inf to +inf
  // disappears from the output.
  run_parse_cases({
      {"", ""},
      {"; only a comment\n\n", ""},
      {"() ()", ""},
      {"(given (p))\xc2\xa0\f\n", "(given (p))\n"},
      {"(\"given\" (p))", "(given (p))\n"},
      {"(\"#lang\" torvane anything (x))", ""},
      {"(given (p a)) (given (q)) (normally (p ?x) (r ?x))", "(given (p a))\n(given (q))\n(normally r3 (p ?x) (r ?x))\n"},
      {"(given (a)) (normally (a) (b)) (always (b) (c)) (except (c) (d))",
       "(given (a))\n(normally r2 (a) (b))\n(always s3 (b) (c))\n(except d4 (c) (d))\n"},
      {"(normally r9 (p) (q)) (normally (p) (s))", "(normally r9 (p) (q))\n(normally r2 (p) (s))\n"},
      {"(normally r2 (p) (q)) (normally (p) (s))", "(normally r2 (p) (q))\n(normally r3 (p) (s))\n"},
      {"(given p a b)", "(given (p a b))\n"},
      {"(given (p a) b)", "(given (p a))\n"},
      {"(given not p)", "(given not)\n"},
      {"(given ~p a)", "(given (~p a))\n"},
      {"(normally p q)", "(normally r1 (p) (q))\n"},
      {"(normally p q r)", "(normally p (q) (r))\n"},
      {"(normally and q r)", "(normally r1 (and (and)) (q))\n"},
      {"(always r1 (p) (q) (extra))", "(always r1 (p) (q))\n"},
      {"(normally (and) (q))", "(normally r1 (and) (q))\n"},
      {"(normally \"\" (p) (q))", "(normally \"\" (p) (q))\n"},
      {"(prefer a b c)", "(prefer a b)\n(prefer b c)\n"},
      {"(during (normally r1 (p) (q)) 100 50)", "(during (normally r1 (p) (q)) 50 100)\n"},
      {"(during (given (p)) -inf 5)", "(during (given (p)) -inf 5)\n"},
      {"(during (given (p)) +inf -inf)", "(given (p))\n"},
  });
}

// Negation and modality are normalised: pairs of not cancel, negation moves inside must, and of
// two nested modalities the outer one stays. The ~~ prefix cancels only on a bare atom; in (~~p a)
// it remains part of the name.
TEST(Parse, Literals) {
  // Quoting does not stop an atom from being read as a number, so "42" comes back as 42. Decimals
  // keep their trailing zeros, as in 1.50. Forms such as +5 and .5 stay as written here, and
  // 1e-999 underflows to zero without an error, unlike the overflowing 1e999.
  run_parse_cases({
      {"(given p)", "(given (p))\n"},
      {"(given (p ))", "(given (p))\n"},
      {"(given ~p)", "(given (not (p)))\n"},
      {"(given ~~p)", "(given (p))\n"},
      {"(given ~)", "(given (not (\"\")))\n"},
      {"(given \"\")", "(given (\"\"))\n"},
      {"(given (~~p a))", "(given (~~p a))\n"},
      {"(given (not (not (p a))))", "(given (p a))\n"},
      {"(given (not ~p))", "(given (p))\n"},
      {"(given (must (may (p))))", "(given (must (p)))\n"},
      {"(given (not (must (p a))))", "(given (must (not (p a))))\n"},
      {"(given (forbidden (p)))", "(given (forbidden (p)))\n"},
      {"(given (p 42 -7 3.14 2.5e3 1e-2 ?x _ -inf))", "(given (p 42 -7 3.14 2.5e3 1e-2 ?x _ -inf))\n"},
      {"(given (p \"a b\" \"42\" 007 1.50 -0e0 1E2))", "(given (p \"a b\" 42 7 1.50 0e0 1e2))\n"},
      {"(given (p +5 .5 1. 1e+5 inf - 1.5.5 1e5e5))", "(given (p +5 .5 1. 1e+5 inf - 1.5.5 1e5e5))\n"},
      {"(given (p 9223372036854775807 -9223372036854775808))",
       "(given (p 9223372036854775807 -9223372036854775808))\n"},
      {"(given (p 1e-999))", "(given (p 0e0))\n"},
  });
}

// Arithmetic reads numbers more liberally than predicate arguments do: +5 becomes 5 and .5 becomes
// 0.5. A value with 29 decimal places is written back in float form, 1e-29. The sum (+) may be
// empty.
TEST(Parse, BodiesArithmeticAndBuiltins) {
  run_parse_cases({
      {"(normally (and (p ?x) (bind ?y (+ ?x 1))) (q ?y))", "(normally r1 (and (p ?x) (bind ?y (+ ?x 1))) (q ?y))\n"},
      {"(normally (bind ?y 5) (q ?y))", "(normally r1 (bind ?y 5) (q ?y))\n"},
      {"(normally (and (= ?x 1.50) (> ?x +5) (< ?x 1e3)) (q))",
       "(normally r1 (and (= ?x 1.50) (> ?x 5) (< ?x 1e3)) (q))\n"},
      {"(normally (p (+) (- ?a) (* 2 .5) (/ 1. 2) (min ?a 1) (max 1 2 3) (div 7 2) (rem 7 2) (** 2 8) (abs -1)) (q))",
       "(normally r1 (p (+) (- ?a) (* 2 0.5) (/ 1. 2) (min ?a 1) (max 1 2 3) (div 7 2) (rem 7 2) (** 2 8) (abs -1)) "
       "(q))\n"},
      {"(normally (p (+ 0.00000000000000000000000000001 1)) (q))", "(normally r1 (p (+ 1e-29 1)) (q))\n"},
      {"(normally (p (+ ?x 1)) (q))", "(normally r1 (p (+ ?x 1)) (q))\n"},
      {"(normally (before ?a ?b) (q))", "(normally r1 (before ?a ?b) (q))\n"},
      {"(normally (and (and x y)) (q))", "(normally r1 (and (and x y)) (q))\n"},
      {"(normally (and (and)) (q))", "(normally r1 (and (and)) (q))\n"},
      {"(normally (and (not (p ?x)) (must (q))) (r))", "(normally r1 (and (not (p ?x)) (must (q))) (r))\n"},
  });
}

// Moments become milliseconds since the epoch, so one day is 86400000, and 01:00 at offset +01:00
// is the same instant as midnight UTC. Fractions are cut, not rounded: .0019 seconds gives 1.
// Small values are written back as integers, the 2024 ones as moments in UTC.
TEST(Parse, TemporalForms) {
  // For nested during forms the outer bounds win. Interval relations and state queries are written
  // after the ordinary literals of a body, whatever their source order. With the wrong number of
  // arguments, as in (before ?a), the form is still accepted.
  run_parse_cases({
      {"(given (during (p a) 10 20))", "(given (during (p a) 10 20))\n"},
      {"(given (during (p a) 20 10))", "(given (during (p a) 10 20))\n"},
      {"(given (during (p a) -inf inf))", "(given (p a))\n"},
      {"(given (during (p a) (moment 1970-01-02T00:00:00Z) inf))", "(given (during (p a) 86400000 inf))\n"},
      {"(given (during (p a) (moment \"1970-01-02T01:00:00+01:00\") inf))", "(given (during (p a) 86400000 inf))\n"},
      {"(given (during (p a) (moment 1970-01-01T00:00:00.0019Z) 2))", "(given (during (p a) 1 2))\n"},
      {"(given (during (p) (moment 2024-06-01T00:00:00Z) inf))",
       "(given (during (p) (moment \"2024-06-01T00:00:00.000Z\") inf))\n"},
      {"(given (during (p) +12 13))", "(given (during (p) 12 13))\n"},
      {"(normally (during (p ?x) ?t 100) (q))", "(normally r1 (during (p ?x) ?t 100) (q))\n"},
      {"(normally (during (p ?x) 100 ?t) (q))", "(normally r1 (during (p ?x) 100 ?t) (q))\n"},
      {"(normally (during (p a) ?i) (q))", "(normally r1 (during (p a) ?i) (q))\n"},
      {"(given (not (during (must (p)) 1 2)))", "(given (during (must (not (p))) 1 2))\n"},
      {"(given (during (during (p) 1 2) 3 4))", "(given (during (p) 3 4))\n"},
      {"(normally (and (before ?a ?b) (p ?a)) (q))", "(normally r1 (and (p ?a) (before ?a ?b)) (q))\n"},
      {"(normally (and (active-at ?i (moment 2024-06-01T00:00:00Z)) (q ?i)) (r))",
       "(normally r1 (and (q ?i) (active-at ?i (moment \"2024-06-01T00:00:00.000Z\"))) (r))\n"},
      {"(normally (and (past-at ?i ?t) (future-at ?j 5) (q)) (r))",
       "(normally r1 (and (q) (past-at ?i ?t) (future-at ?j 5)) (r))\n"},
      {"(normally (and (before ?a) (met-by ?a ?b ?c)) (r))", "(normally r1 (and (before ?a) (met-by ?a ?b ?c)) (r))\n"},
  });
}

// The last value wins for a repeated key, option or threshold, but for nested claims the outer
// source does. Claims options must come before the first statement; a later :at is taken for a
// statement and refused. Metadata is attached to rules, so a prefer inside claims gets none.
TEST(Parse, MetadataClaimsTrustAndDecay) {
  // Malformed properties, such as a bare note or (x) without a value, are dropped without an
  // error. Decay parameters are not limited to [0, 1]: -inf and NaN are accepted here, though
  // trusts refuses them.
  run_parse_cases({
      {"(meta r1 (author alice) (tags (a b c)) note (x))", "(meta r1 (author alice) (tags (a b c)))\n"},
      {"(meta r1 (k v extra) (k w))", "(meta r1 (k w))\n"},
      {"(meta r1 (k ()))", "(meta r1 (k ()))\n"},
      {"(meta r1)", ""},
      {"(claims alice :at 2024-05-01 (given (p)) (normally r1 (p) (q)))",
       "(given (p))\n(normally r1 (p) (q))\n(meta f1 (source alice) (timestamp 2024-05-01))\n"
       "(meta r1 (source alice) (timestamp 2024-05-01))\n"},
      {"(claims alice :sig s1 :id 7 :note \"n b\" :sig s2 (given (p)))",
       "(given (p))\n(meta f1 (id 7) (note \"n b\") (signature s2) (source alice))\n"},
      {"(claims alice (claims bob (given (p))))", "(given (p))\n(meta f1 (source alice))\n"},
      {"(claims alice (prefer a b))", "(prefer a b)\n"},
      {"(claims alice)", ""},
      {"(claims alice (given (p)) :at x)", "ERROR TVL parse error at line 1: Expected list expression\n"
                                           "  | (claims alice (given (p)) :at x)"},
      {"(claims alice (during (given (p)) 1 2))", "(during (given (p)) 1 2)\n(meta f1 (source alice))\n"},
      {"(trusts alice 0.8) (trusts bob 1) (trusts carol .5) (trusts dan 0)",
       "(trusts alice 0.8)\n(trusts bob 1)\n(trusts carol 0.5)\n(trusts dan 0)\n"},
      {"(threshold quorum 0) (threshold q2 1.0) (threshold q2 1e-1)", "(threshold q2 0.1)\n(threshold quorum 0)\n"},
      {"(decays alice exponential 0.5) (decays bob step -inf) (decays carol linear NaN extra)",
       "(decays alice exponential 0.5)\n(decays bob step -inf)\n(decays carol linear NaN)\n"},
  });
}

// Looks at the values themselves, because the written form does not show their kind: 3.14 is an
// exact decimal, 2.5e3 a float, and variables, the wildcard and quoted text are all symbols.
TEST(Parse, ValueKindsAndTimeFields) {
  auto t = parser::parse("(given (p 42 3.14 2.5e3 ?x _ \"a b\")) (normally (during (q ?x) ?i) (r))");
  ASSERT_TRUE(t);
  const core::Literal& h = t->rule_by_label("f1")->head();
  ASSERT_EQ(h.args.size(), 6u);
  EXPECT_EQ(h.args[0], Value::integer(42));
  EXPECT_EQ(h.args[1].kind(), Value::Kind::Decimal);
  EXPECT_EQ(h.args[1].as_decimal().to_string(), "3.14");
  EXPECT_EQ(h.args[2], Value::floating(2500));
  EXPECT_EQ(h.args[3], Value::symbol("?x"));
  EXPECT_EQ(h.args[4], Value::symbol("_"));
  EXPECT_EQ(h.args[5], Value::symbol("a b"));
  EXPECT_TRUE(h.bounds().is_whole());
  EXPECT_FALSE(h.time_terms());
  EXPECT_FALSE(h.interval_var());
  const core::Rule& r = *t->rule_by_label("r2");
  EXPECT_EQ(r.kind, core::RuleKind::Defeasible);
  ASSERT_EQ(r.body.size(), 1u);
  EXPECT_EQ(r.body[0].literal().interval_var(), core::intern::intern("?i"));
  // The during belongs to the body literal, so the rule's own window stays unrestricted.
  EXPECT_TRUE(r.window().is_whole());
}

TEST(Parse, SuperiorityAndMetaRecords) {
  auto t = parser::parse("(prefer a b) (prefer a b) (trusts alice 1)");
  ASSERT_TRUE(t);
  // Repeating a preference adds a second record; it is not merged with the first.
  EXPECT_EQ(t->superiorities().size(), 2u);
  EXPECT_TRUE(t->is_superior("a", "b"));
  EXPECT_FALSE(t->is_superior("b", "a"));
  EXPECT_EQ(t->trusts().at("alice"), 1.0);
}

// Parses one text on eight threads at once and compares each result with a parse made beforehand
// on a single thread.
TEST(Parse, ConcurrentParsesAgree) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "(given (p" + std::to_string(i % 7) + " n" + std::to_string(i) + ")) (normally (and (p ?x) (q ?x)) (r ?x))\n";
  std::string expected = theory_text(text);
  // Sized in advance, so each thread writes only its own element and the vector never reallocates
  // under them.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes t while threads are starting.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { got[t] = theory_text(text); });
  for (auto& th : threads) th.join();
  for (const std::string& g : got) EXPECT_EQ(g, expected);
}

// An automatic label found by skipping a taken one lies above the rule
// count; the labels after it must still be looked up, or the next
// statement would reuse it and be lost or refused as a duplicate.
TEST(Parse, AutomaticLabelsSkipPastLabelsTheyFound) {
  // With f1 and a written f3 in place, the next fact would be number 3; f3 is taken, so it becomes
  // f4. The fact after that would be number 4, finds f4 taken in turn, and becomes f5. The second
  // row does the same with r3, r4 and r5.
  run_parse_cases({
      {"(given (p1)) (always f3 (q) (r)) (given (p2)) (given (p3))",
       "(given (p1))\n(always f3 (q) (r))\n(given (p2))\n(given (p3))\n"},
      {"(given (p1)) (always r3 (q) (r)) (normally (a) (b)) (normally (c) (d))",
       "(given (p1))\n(always r3 (q) (r))\n(normally r4 (a) (b))\n(normally r5 (c) (d))\n"},
  });
  // The table cannot show fact labels, so they are looked up here; a count of 4 confirms that no
  // statement was lost.
  auto t = parser::parse("(given (p1)) (always f3 (q) (r)) (given (p2)) (given (p3))");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rule_count(), 4u);
  ASSERT_TRUE(t->rule_by_label("f4"));
  EXPECT_EQ(t->rule_by_label("f4")->head().to_string(), "p2");
  ASSERT_TRUE(t->rule_by_label("f5"));
  EXPECT_EQ(t->rule_by_label("f5")->head().to_string(), "p3");
}
