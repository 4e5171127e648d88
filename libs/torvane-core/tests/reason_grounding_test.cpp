// Matching, substitution, temporal constraints and grounding.
#include "reason_support.hpp"
#include "torvane/core/reason/grounding.hpp"

using namespace reason_test;
using namespace torvane::core;

namespace {
// The grounded theory as TVL, then the grounding values of the output.
std::string grounded(std::string_view src, ReasonConfig config = {}) {
  // Runs the whole pipeline rather than the grounding stage alone, so a theory that fails
  // validation comes back as an "ERROR ..." string that a test can compare like any other result.
  auto out = pipeline::run(tvl(src), config);
  if (!out) return "ERROR " + out.error().display();
  // Each rule's text ends with a newline, so the counts below form the last line on their own.
  // Later tests depend on that when they cut the string after its last '\n'.
  std::string s = out->theory.to_tvl();
  s += "instances=" + std::to_string(out->grounding_instances);
  if (out->grounding_performed) s += " performed";
  if (out->grounding_limit_hit) s += " limit";
  return s;
}

Literal head_of(std::string_view fact) { return tvl(fact).rules()[0].head(); }
// Wraps the literal in a throwaway rule so that it is parsed in body position, then converts it to
// the value form that unify is given here. Only body[0] is read, so the text must hold a single
// literal.
Literal pattern_of(std::string_view body_literal) {
  return value_form(tvl("(normally r " + std::string(body_literal) + " (x))").rules()[0].body[0].literal());
}
}  // namespace

TEST(Grounding, Unify) {
  struct C {
    const char* pattern;
    const char* fact;
    bool matches;
  };
  // Numbers match by value, so 30 fits 30.0 and 3e1 but not the symbol thirty. A repeated variable
  // needs the same value in both places, and negation and modality must agree. A pattern without
  // time bounds accepts a bounded fact, while a pattern with during rejects an unbounded one, even
  // if its bounds are variables.
  std::vector<C> cases = {
      {"(age ?p 30)", "(given (age bob 30))", true},
      {"(age ?p 30)", "(given (age bob 30.0))", true},
      {"(age ?p 30)", "(given (age bob 3e1))", true},
      {"(age ?p 30)", "(given (age bob thirty))", false},
      {"(p ?x ?x)", "(given (p a a))", true},
      {"(p ?x ?x)", "(given (p a b))", false},
      {"(not (p ?x))", "(given (not (p a)))", true},
      {"(not (p ?x))", "(given (p a))", false},
      {"(must (p ?x))", "(given (p a))", false},
      {"(?r alice)", "(given (likes alice))", true},
      {"(p ?x)", "(given (during (p a) 1 2))", true},
      {"(during (p ?x) 1 2)", "(given (during (p a) 1 2))", true},
      {"(during (p ?x) 1 3)", "(given (during (p a) 1 2))", false},
      {"(during (shift ?w) ?s ?e)", "(given (during (shift ann) 10 20))", true},
      {"(during (shift ?w) ?s ?e)", "(given (shift ann))", false},
      {"(during (job ?x) ?i)", "(given (during (job a) 1 5))", true},
      {"(during (job ?x) ?i)", "(given (job a))", false},
  };
  for (const C& c : cases)
    EXPECT_EQ(grounding::unify(pattern_of(c.pattern), head_of(c.fact)).has_value(), c.matches)
        << c.pattern << " against " << c.fact;
  // The table only asks whether a match exists. This part checks what was bound: time variables
  // are read back as points (?s = 10, ?e = 20) and argument variables as values, each through its
  // own accessor.
  auto u = grounding::unify(pattern_of("(during (shift ?w) ?s ?e)"), head_of("(given (during (shift ann) 10 20))"));
  ASSERT_TRUE(u);
  EXPECT_EQ(*u->point(intern::intern("?s")), TimePoint::moment(10));
  EXPECT_EQ(*u->point(intern::intern("?e")), TimePoint::moment(20));
  EXPECT_EQ(u->value(intern::intern("?w"))->to_string(), "ann");
  // A variable in predicate position binds to the predicate's name as an ordinary value, which is
  // what lets a rule use it later as an argument.
  auto r = grounding::unify(pattern_of("(?r alice)"), head_of("(given (likes alice))"));
  EXPECT_EQ(r->value(intern::intern("?r"))->to_string(), "likes");
}

TEST(Grounding, Substitution) {
  Bindings b;
  // The two end points are bound in reverse on purpose: ?s is 20 and ?e is 10. Substitution has to
  // put them in order, giving [10,20] below.
  b.bind_point(intern::intern("?s"), TimePoint::moment(20));
  b.bind_point(intern::intern("?e"), TimePoint::moment(10));
  b.bind_value(intern::intern("?x"), Value::integer(41));
  Theory t = tvl("(normally r (and (during (p ?x) ?s ?e) (q (+ ?x 1)) (during (z ?x) ?s ?u)) (x))");
  auto p = grounding::substitute_body_literal(t.rules()[0].body[0].literal(), b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->to_string(), "p(41)[10,20]");
  // With both end points bound, the literal holds a concrete interval and keeps no time terms. A
  // later check for unresolved temporal variables therefore has nothing to find in it.
  EXPECT_FALSE(p->time_terms());
  // Arithmetic is evaluated during substitution: ?x is 41, so (+ ?x 1) becomes the plain argument
  // 42.
  EXPECT_EQ(grounding::substitute_body_literal(t.rules()[0].body[1].literal(), b)->to_string(), "q(42)");
  auto z = grounding::substitute_body_literal(t.rules()[0].body[2].literal(), b);
  // ?u has no binding, so the literal stays partly open: the known start is filled in as 20 and
  // the end remains a variable. An unbound time variable does not make substitution fail.
  EXPECT_EQ(z->to_tvl(), "(during (z 41) 20 ?u)");
  Bindings sym;
  sym.bind_value(intern::intern("?x"), Value::symbol("abc"));
  // A symbol cannot be added to 1, so there is no literal to return. The failure is an empty
  // result, not a literal with the expression left inside.
  EXPECT_FALSE(grounding::substitute_body_literal(t.rules()[0].body[1].literal(), sym));
}

TEST(Grounding, TemporalConstraints) {
  // Builds a rule whose body binds ?a and ?b, then tests the constraint under hand-made bindings,
  // so no facts or matching are involved. State queries look only at ?a, and their rows pass a
  // dummy second interval.
  auto holds = [](const char* constraint, Interval a, Interval b, TimePoint t = TimePoint::moment(0)) {
    Theory th = tvl(std::string("(normally r (and (during (p) ?a) (during (q) ?b) ") + constraint + ") (x))");
    Bindings bs;
    bs.bind_interval(intern::intern("?a"), a);
    bs.bind_interval(intern::intern("?b"), b);
    bs.bind_point(intern::intern("?t"), t);
    return grounding::constraints_hold(th.rules()[0], bs);
  };
  auto iv = [](std::int64_t s, std::int64_t e) { return Interval{TimePoint::moment(s), TimePoint::moment(e)}; };
  EXPECT_TRUE(holds("(before ?a ?b)", iv(1, 2), iv(3, 4)));
  // before is strict: an interval ending at 3 is not before one starting at 3. That shared end
  // point counts as meets, and it is not enough for overlaps.
  EXPECT_FALSE(holds("(before ?a ?b)", iv(1, 3), iv(3, 4)));
  EXPECT_TRUE(holds("(meets ?a ?b)", iv(1, 3), iv(3, 4)));
  EXPECT_FALSE(holds("(overlaps ?a ?b)", iv(1, 3), iv(3, 4)));
  EXPECT_TRUE(holds("(equals ?a ?b)", Interval{}, Interval{}));
  // A constraint naming an unbound variable is false rather than an error, so a rule instance
  // cannot pass on missing information.
  EXPECT_FALSE(holds("(before ?a ?c)", iv(1, 2), iv(3, 4)));  // ?c unbound
  EXPECT_TRUE(holds("(active-at ?a 1)", iv(1, 3), iv(0, 0)));
  // Both ends of an interval are inclusive. For [1,3] the times 1 and 3 are active, so past-at
  // first holds at 4, and future-at holds at 0.
  EXPECT_TRUE(holds("(active-at ?a 3)", iv(1, 3), iv(0, 0)));
  EXPECT_FALSE(holds("(past-at ?a 3)", iv(1, 3), iv(0, 0)));
  EXPECT_TRUE(holds("(past-at ?a 4)", iv(1, 3), iv(0, 0)));
  EXPECT_TRUE(holds("(future-at ?a ?t)", iv(1, 3), iv(0, 0), TimePoint::moment(0)));
  EXPECT_FALSE(holds("(future-at ?a ?w)", iv(1, 3), iv(0, 0)));  // ?w unbound
}

// Once grounding is performed, the instance count covers every rule in the output, including facts
// and rules without variables. The grandparent case has two facts and one instance, giving 3. A
// theory without variables skips grounding and reports 0, however many rules it has.
TEST(Grounding, Instances) {
  struct C {
    const char* name;
    const char* src;
    const char* grounded;
  };
  // Instance labels take a single counter that runs across all rules and passes over labels
  // already in use: with r_1 taken, the two instances of r become r_2 and r_3. Instances are
  // numbered as they are found. In "second iteration" r comes after s in the source, but s needs
  // the q(a) that r produces, so the labels are r_1 and s_2.
  std::vector<C> cases = {
      {"no variables", "(given (p a)) (normally r2 (p a) (q a))",
       "(given (p a))\n(normally r2 (p a) (q a))\ninstances=0"},
      {"grandparent", "(given (parent alice bob)) (given (parent bob carol))"
       "(normally r (and (parent ?x ?y) (parent ?y ?z)) (grandparent ?x ?z))",
       "(given (parent alice bob))\n(given (parent bob carol))\n"
       "(normally r_1 (and (parent alice bob) (parent bob carol)) (grandparent alice carol))\ninstances=3 performed"},
      {"second iteration", "(given (p a)) (normally s (q ?y) (t ?y)) (normally r (p ?x) (q ?x))",
       "(given (p a))\n(normally r_1 (p a) (q a))\n(normally s_2 (q a) (t a))\ninstances=3 performed"},
      {"heads of variable-free rules are known",
       "(normally r1 (bird tweety) (flies tweety)) (normally r2 (flies ?x) (moves ?x))",
       "(normally r1 (bird tweety) (flies tweety))\n(normally r2_1 (flies tweety) (moves tweety))\ninstances=2 performed"},
      {"defeater heads never become known", "(given (p a)) (except d (p ?x) (q ?x)) (normally r (q ?x) (z ?x))",
       "(given (p a))\n(except d_1 (p a) (q a))\ninstances=2 performed"},
      {"numbers run across rules", "(given (p a)) (given (p b)) (normally r (p ?x) (q ?x)) (normally s (q ?x) (z ?x))",
       "(given (p a))\n(given (p b))\n(normally r_1 (p a) (q a))\n(normally r_2 (p b) (q b))\n"
       "(normally s_3 (q a) (z a))\n(normally s_4 (q b) (z b))\ninstances=6 performed"},
      {"taken labels are skipped", "(given (p a)) (given (p b)) (normally r_1 (p a) (c)) (normally r (p ?x) (q ?x))",
       "(given (p a))\n(given (p b))\n(normally r_1 (p a) (c))\n(normally r_2 (p a) (q a))\n"
       "(normally r_3 (p b) (q b))\ninstances=5 performed"},
      {"only built-ins", "(normally r (> 3 2) (p a)) (normally s (> 2 3) (q a))",
       "(normally r_1 (and) (p a))\ninstances=1 performed"},
      {"comparisons filter and are left out", "(given (age ann 30)) (given (age bob 12))"
       "(normally r (and (age ?p ?a) (> ?a 17)) (adult ?p))",
       "(given (age ann 30))\n(given (age bob 12))\n(normally r_1 (age ann 30) (adult ann))\ninstances=3 performed"},
      {"order matters for comparisons", "(given (age ann 30)) (normally r (and (> ?a 5) (age ?p ?a)) (adult ?p))",
       "(given (age ann 30))\ninstances=1 performed"},
      {"the known fact is kept", "(given (age ann 30.0)) (normally r (age ?p 30) (ok ?p))",
       "(given (age ann 30.0))\n(normally r_1 (age ann 30.0) (ok ann))\ninstances=2 performed"},
      {"equal numbers of different kinds are different bindings",
       "(given (age ann 30)) (given (age ann 30.0)) (normally r (age ?p ?a) (ok ?p ?a))",
       "(given (age ann 30))\n(given (age ann 30.0))\n(normally r_1 (age ann 30) (ok ann 30))\n"
       "(normally r_2 (age ann 30) (ok ann 30.0))\ninstances=4 performed"},
      {"arithmetic in a body argument", "(given (n 41)) (given (m 42)) (normally r (and (n ?x) (m (+ ?x 1))) (ok ?x))",
       "(given (n 41))\n(given (m 42))\n(normally r_1 (and (n 41) (m 42)) (ok 41))\ninstances=3 performed"},
      {"division by zero drops the binding set", "(given (n 0)) (given (n 2)) (normally r (and (n ?x) (bind ?y (/ 4 ?x))) (inv ?x ?y))",
       "(given (n 0))\n(given (n 2))\n(normally r_1 (n 2) (inv 2 2.0))\ninstances=3 performed"},
      {"overflow drops the binding set", "(given (n 9223372036854775807)) (given (n 1)) (normally r (and (n ?x) (bind ?y (+ ?x 1))) (next ?y))",
       "(given (n 9223372036854775807))\n(given (n 1))\n(normally r_1 (n 1) (next 2))\ninstances=3 performed"},
      {"non-finite numbers drop the binding set", "(given (n 1e300)) (given (n 2e0)) (normally r (and (n ?x) (bind ?y (* ?x ?x))) (sq ?y))",
       "(given (n 1e300))\n(given (n 2e0))\n(normally r_1 (n 2e0) (sq 4e0))\ninstances=3 performed"},
      {"intervals and Allen relations",
       "(given (during (job a) 1 5)) (given (during (job b) 5 9)) (given (during (job c) 7 20))"
       "(normally r (and (during (job ?x) ?i) (during (job ?y) ?j) (meets ?i ?j)) (handover ?x ?y))",
       "(given (during (job a) 1 5))\n(given (during (job b) 5 9))\n(given (during (job c) 7 20))\n"
       "(normally r_1 (and (during (job a) 1 5) (during (job b) 5 9)) (handover a b))\ninstances=4 performed"},
      {"time variables carry into the head",
       "(given (during (shift ann) 10 20)) (normally r (during (shift ?w) ?s ?e) (during (busy ?w) ?s ?e))",
       "(given (during (shift ann) 10 20))\n(normally r_1 (during (shift ann) 10 20) (during (busy ann) 10 20))\n"
       "instances=2 performed"},
      {"state queries", "(given (during (job a) 1 5)) (given (during (job b) 10 20))"
       "(normally r (and (during (job ?x) ?i) (past-at ?i 7)) (done ?x))",
       "(given (during (job a) 1 5))\n(given (during (job b) 10 20))\n(normally r_1 (during (job a) 1 5) (done a))\n"
       "instances=3 performed"},
      {"predicate variables", "(given (likes alice)) (given (knows alice)) (normally r (?p alice) (about ?p))",
       "(given (likes alice))\n(given (knows alice))\n(normally r_1 (likes alice) (about likes))\n"
       "(normally r_2 (knows alice) (about knows))\ninstances=4 performed"},
      {"wildcards are independent", "(given (p a b)) (normally r (p _ _) (q))",
       "(given (p a b))\n(normally r_1 (p a b) (q))\ninstances=2 performed"},
  };
  // Compares the complete text, so rule order, label numbers, the spelling of kept facts and the
  // counts are all fixed by these rows. A change in the order in which facts are joined will show
  // up here.
  for (const C& c : cases) EXPECT_EQ(grounded(c.src), c.grounded) << c.name;
}

TEST(Grounding, Limits) {
  const char* three = "(given (p a)) (given (p b)) (given (p c)) (normally r (p ?x) (q ?x))";
  ReasonConfig two;
  // The maximum applies to newly created instances only. The three facts do not use it up, so the
  // reported total is 3 + 2 = 5.
  two.max_instances = 2;
  EXPECT_EQ(grounded(three, two),
            "(given (p a))\n(given (p b))\n(given (p c))\n(normally r_1 (p a) (q a))\n(normally r_2 (p b) (q b))\n"
            "instances=5 performed limit");
  ReasonConfig exact;
  // Reaching the maximum exactly is not a hit. Three instances are allowed and three exist, so the
  // limit flag stays off; it is set only when another instance is left out.
  exact.max_instances = 3;
  EXPECT_EQ(grounded(three, exact).substr(grounded(three, exact).rfind('\n') + 1), "instances=6 performed");

  ReasonConfig none;
  // With no iterations allowed nothing is instantiated, but the facts still pass through and the
  // run counts as performed. The rule with variables is dropped, and the limit flag shows that the
  // result is incomplete.
  none.max_iterations = 0;
  EXPECT_EQ(grounded(three, none), "(given (p a))\n(given (p b))\n(given (p c))\ninstances=3 performed limit");

  // Counting up without end stops at the iteration limit, and says so.
  const char* count = "(given (n 0)) (normally r (and (n ?x) (bind ?y (+ ?x 1))) (n ?y))";
  ReasonConfig five;
  // Each iteration can use only what earlier ones made known, so it adds one number: r_1 derives
  // (n 1) from (n 0), and r_5 derives (n 5) from (n 4). One fact plus five instances gives 6.
  five.max_iterations = 5;
  std::string g = grounded(count, five);
  EXPECT_EQ(g.substr(g.rfind('\n') + 1), "instances=6 performed limit");
  EXPECT_NE(g.find("(normally r_5 (n 4) (n 5))"), std::string::npos);

  // The stage's own notes, which the runner drops.
  PipelineReport report;
  auto out = Ground(100, 2).run(tvl(three), report);
  ASSERT_TRUE(out);
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0].message, "grounding limit reached (5 instances, max 2)");
  EXPECT_EQ(report.notes[0].level, PipelineNote::Level::Warning);
  PipelineReport quiet;
  // Without variables the stage still leaves a note and fills in its metadata, with a count of
  // zero, so readers of the report find the same keys in both cases.
  ASSERT_TRUE(Ground(100, 10000).run(tvl("(given (p a))"), quiet));
  EXPECT_EQ(quiet.notes[0].message, "no variables found; grounding skipped");
  EXPECT_EQ(quiet.count("grounding_instances"), 0u);
  EXPECT_EQ(quiet.flag("grounding_performed"), false);
}

TEST(Grounding, SuperiorityReachesInstances) {
  // The preference names the source labels r2 and r1, but the rules that compete are their
  // instances. It must carry over to r2_2, or the two heads would block each other and ~flies(t)
  // would not be proved.
  run_cases({
      {"prefer between rules with variables",
       "(given (bird t)) (given (hurt t)) (normally r1 (bird ?x) (flies ?x)) (normally r2 (hurt ?x) (not (flies ?x)))"
       "(prefer r2 r1)",
       "+D bird(t) f1; +D hurt(t) f2; +d bird(t) f1; +d hurt(t) f2; +d ~flies(t) r2_2; -D flies(t); -d flies(t); "
       "-D ~flies(t)"},
  });
}

TEST(Grounding, JoinWorkIsBounded) {
  // Sixty facts and a body of six literals: 60^6 combinations to try, and
  // none of them an instance, so only the work bound ends the join.
  std::string src;
  for (int i = 0; i < 60; ++i) src += "(given (e n" + std::to_string(i) + " m" + std::to_string(i) + ")) ";
  // ?a is bound to an n-name by the first literal, but the last literal needs it in second
  // position, where the facts hold only m-names. The contradiction appears only at the sixth
  // literal, after five unconstrained ones.
  src += "(normally r (and (e ?a ?b) (e ?c ?d) (e ?f ?g) (e ?h ?i) (e ?j ?k) (e ?l ?a)) (far ?a ?l))";
  ReasonConfig small;
  small.max_bindings_tried = 100000;
  std::string g = grounded(src, small);
  // No instance was produced, so the 60 are the facts themselves. The limit flag is what tells
  // this result apart from a join that finished and found nothing.
  EXPECT_EQ(g.substr(g.rfind('\n') + 1), "instances=60 performed limit");

  PipelineReport report;
  ASSERT_TRUE(Ground(100, 10000, 100000).run(tvl(src), report));
  ASSERT_EQ(report.notes.size(), 1u);
  // Only the start of the message and the stated maximum are compared, which leaves the other
  // figure in the message free to change with the join.
  EXPECT_EQ(report.notes[0].message.rfind("grounding work limit reached (", 0), 0u) << report.notes[0].message;
  EXPECT_NE(report.notes[0].message.find("max 100000 bindings tried)"), std::string::npos);
  EXPECT_EQ(report.flag("grounding_limit_hit"), true);
  // The default bound ends the same grounding too.
  PipelineReport full;
  ASSERT_TRUE(Ground(100, 10000).run(tvl(src), full));
  EXPECT_EQ(full.flag("grounding_limit_hit"), true);
  // A small join is untouched by the bound.
  PipelineReport fine;
  ASSERT_TRUE(Ground(100, 10000, 100).run(tvl("(given (p a)) (normally r (p ?x) (q ?x))"), fine));
  EXPECT_EQ(fine.flag("grounding_limit_hit"), false);
}
