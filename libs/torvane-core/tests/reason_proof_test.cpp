// The proof phases: tables of theories with their conclusions in order.
#include "reason_support.hpp"

using namespace reason_test;

// In the expected strings D marks definite proof, from facts and strict rules alone, and d
// defeasible proof, with the label of the deciding rule after positive entries. All +D come first,
// then all +d, then the failures grouped by literal. An unlabelled fact is named by its position
// among the rules, so a fact in second place is f2.
TEST(ReasonProof, DefinitePhase) {
  // A fact wins over a strict rule with an empty body even when it comes later, hence f2. A strict
  // rule whose body is only defeasibly proved gives +d and not +D. If a literal and its complement
  // are both definite, neither is defeasibly provable.
  run_cases({
      {"empty", "", ""},
      {"duplicate facts keep the first label", "(given p) (given p)",
       "+D p f1; +d p f1"},
      {"fact before bodiless strict rule", "(always s1 (and) p) (given p)",
       "+D p f2; +d p f2"},
      {"strict chain", "(given a) (always s2 a b) (always s3 b c)",
       "+D a f1; +D b s2; +D c s3; +d a f1; +d b s2; +d c s3"},
      {"strict cycle without facts", "(always s1 a b) (always s2 b a)",
       "-D b; -d b; -D a; -d a"},
      {"strict rule over a defeasible literal", "(given a) (normally r2 a b) (always s3 b c)",
       "+D a f1; +d a f1; +d b r2; +d c s3; -D b; -D c"},
      {"the same body literal twice", "(given p) (always s2 (and p p) q)",
       "+D p f1; +D q s2; +d p f1; +d q s2"},
      {"a literal and its complement are both definite", "(given p) (given (not p))",
       "+D p f1; +D ~p f2; -d p; -d ~p"},
  });
}

TEST(ReasonProof, DefeasiblePhase) {
  // An attacker blocks a conclusion until it is beaten or its body is refuted. In "refuted
  // supporter" nothing supports a, so ~a is proved, r3 falls away and ~b follows. In the undecided
  // cycle a and b wait on each other and a is never refuted, so s keeps blocking c. A preference
  // cannot help against a strict rule that has proved the complement definitely.
  run_cases({
      {"bird flies", "(given bird) (normally r1 bird flies)",
       "+D bird f1; +d bird f1; +d flies r1; -D flies"},
      {"conflict without superiority", "(given bird) (normally r1 bird flies) (normally r2 bird (not flies))",
       "+D bird f1; +d bird f1; -D flies; -d flies; -D ~flies; -d ~flies"},
      {"superiority decides",
       "(given bird) (normally r1 bird flies) (normally r2 bird (not flies)) (prefer r1 r2)",
       "+D bird f1; +d bird f1; +d flies r1; -D flies; -D ~flies; -d ~flies"},
      {"defeater blocks", "(given bird) (normally r1 bird flies) (except r2 bird (not flies))",
       "+D bird f1; +d bird f1; -D flies; -d flies; -D ~flies; -d ~flies"},
      {"beaten defeater", "(given bird) (normally r1 bird flies) (except r2 bird (not flies)) (prefer r1 r2)",
       "+D bird f1; +d bird f1; +d flies r1; -D flies; -D ~flies; -d ~flies"},
      {"strict attacker cannot be beaten",
       "(given bird) (normally r1 bird flies) (always r2 bird (not flies)) (prefer r1 r2)",
       "+D bird f1; +D ~flies r2; +d bird f1; +d ~flies r2; -D flies; -d flies"},
      {"fact against a defeasible complement", "(given p) (normally r2 q (not p)) (given q)",
       "+D p f1; +D q f3; +d p f1; +d q f3; -D ~p; -d ~p"},
      {"body-only literal", "(normally r1 a b)", "-D b; -d b; -D a; -d a"},
      {"refuted supporter lets the attacker through",
       "(given x) (normally r2 x (not a)) (normally r3 a b) (normally r4 x (not b))",
       "+D x f1; +d x f1; +d ~a r2; +d ~b r4; -D a; -d a; -D ~a; -D b; -d b; -D ~b"},
      {"undecided cycle keeps attackers standing",
       "(normally r1 a b) (normally r2 b a) (normally s a (not c)) (given f) (normally r5 f c)",
       "+D f f4; +d f f4; -D b; -d b; -D a; -d a; -D c; -d c; -D ~c; -d ~c"},
      {"heads with different time bounds give one conclusion each",
       "(given f) (normally r2 f (during q 1 2)) (normally r3 f (during q 5 9)) (normally r4 f q)",
       "+D f f1; +d f f1; +d q[1,2] r2; +d q[5,9] r3; +d q r4; -D q"},
  });
}

TEST(ReasonProof, ClassicCases) {
  // These cases fix how groups of rules compete. Every attacker must be beaten by some supporter,
  // not all by the same one: r1 beats s1 and r2 beats s2, so q holds. With s2 unbeaten, q fails.
  // Only declared pairs count, so r1 over r2 and r2 over s1 do not make r1 beat s1. Tweety's
  // winner is r3_3 because instance numbers run across all three rules.
  run_cases({
      {"Tweety",
       "(given (bird tweety)) (given (penguin tweety))"
       "(normally r1 (bird ?x) (flies ?x)) (always r2 (penguin ?x) (bird ?x))"
       "(normally r3 (penguin ?x) (not (flies ?x))) (prefer r3 r1)",
       "+D bird(tweety) f1; +D penguin(tweety) f2; +d bird(tweety) f1; +d penguin(tweety) f2; "
       "+d ~flies(tweety) r3_3; -D flies(tweety); -d flies(tweety); -D ~flies(tweety)"},
      {"Nixon diamond",
       "(given (quaker nixon)) (given (republican nixon))"
       "(normally r1 (quaker ?x) (pacifist ?x)) (normally r2 (republican ?x) (not (pacifist ?x)))"
       "(normally r3 (pacifist ?x) (dove ?x))",
       "+D quaker(nixon) f1; +D republican(nixon) f2; +d quaker(nixon) f1; +d republican(nixon) f2; "
       "-D pacifist(nixon); -d pacifist(nixon); -D ~pacifist(nixon); -d ~pacifist(nixon); "
       "-D dove(nixon); -d dove(nixon)"},
      {"team defeat",
       "(given a) (given b) (normally r1 a q) (normally r2 b q) (normally s1 a (not q)) (normally s2 b (not q))"
       "(prefer r1 s1) (prefer r2 s2)",
       "+D a f1; +D b f2; +d a f1; +d b f2; +d q r1; -D q; -D ~q; -d ~q"},
      {"no team without a winner for every attacker",
       "(given a) (given b) (normally r1 a q) (normally r2 b q) (normally s1 a (not q)) (normally s2 b (not q))"
       "(prefer r1 s1) (prefer r1 s2)",
       "+D a f1; +D b f2; +d a f1; +d b f2; +d q r1; -D q; -D ~q; -d ~q"},
      {"one attacker unbeaten",
       "(given a) (given b) (normally r1 a q) (normally r2 b q) (normally s1 a (not q)) (normally s2 b (not q))"
       "(prefer r1 s1)",
       "+D a f1; +D b f2; +d a f1; +d b f2; -D q; -d q; -D ~q; -d ~q"},
      {"superiority is not transitive",
       "(given a) (normally r1 a q) (normally r2 a z) (normally s1 a (not q)) (prefer r1 r2) (prefer r2 s1)",
       "+D a f1; +d a f1; +d z r2; -D q; -d q; -D ~q; -d ~q; -D z"},
  });
}

TEST(ReasonProof, ModalitiesArePartOfTheLiteral) {
  // Two literals conflict only when they share the modality and differ in negation. (must p)
  // therefore stands beside (not p), and (may p) beside (forbidden p), while (must p) and (must
  // (not p)) block each other.
  run_cases({
      {"obligation and plain literal are unrelated", "(given a) (normally r2 a (must p)) (normally r3 a (not p))",
       "+D a f1; +d a f1; +d [O]p r2; +d ~p r3; -D [O]p; -D ~p"},
      {"obligation complements", "(given a) (normally r2 a (must p)) (normally r3 a (must (not p)))",
       "+D a f1; +d a f1; -D [O]p; -d [O]p; -D [O]~p; -d [O]~p"},
      {"permission and prohibition are unrelated", "(given a) (normally r2 a (may p)) (normally r3 a (forbidden p))",
       "+D a f1; +d a f1; +d [P]p r2; +d [F]p r3; -D [P]p; -D [F]p"},
  });
}

TEST(ReasonProof, SelfDefeatingAndCyclicInputEnd) {
  // Must exist before the theories are parsed, because the first warning is raised during parsing.
  Warnings w;
  run_cases({
      {"a rule against its own body", "(given p) (normally r2 p (not p))",
       "+D p f1; +d p f1; -D ~p; -d ~p"},
      {"a rule for the complement of its body, undecided", "(normally r1 p (not p)) (normally r2 (not p) p)",
       "-D p; -d p; -D ~p; -d ~p"},
      // Each side beats the other, so both get through: superiority is the
      // plain set of declared pairs and the warning is the only diagnostic.
      {"cyclic superiority",
       "(given a) (normally r1 a q) (normally r2 a (not q)) (prefer r1 r2) (prefer r2 r1)",
       "+D a f1; +d a f1; +d q r1; +d ~q r2; -D q; -D ~q"},
  });
  // Once when parsed, once per stage that rebuilds the theory (wildcard rewrite).
  ASSERT_EQ(w.lines.size(), 2u);
  // The pair declared later is named first, followed by the earlier one it reverses.
  EXPECT_EQ(w.lines[0], "Warning: circular superiority detected: prefer(r2,r1) conflicts with existing prefer(r1,r2)");
}

TEST(ReasonProof, LiteralIdentity) {
  using namespace torvane::core;
  Theory t = tvl("(given (p 1.0)) (normally r2 (p 1.00) (q 1)) (normally r3 (during (p 1.0) 5 9) (q 1.0))");
  auto out = pipeline::run(t, {});
  ASSERT_TRUE(out);
  // The index takes over the theory, so the pipeline output must not be read for it afterwards.
  RuleIndex ix = RuleIndex::build(std::move(out->theory));
  // p(1.0), p(1.00) and the bounded p(1.0) share one atom; q(1) and q(1.0) do not.
  EXPECT_EQ(ix.atom_count(), 3u);
  // The shared atom prints with the spelling met first, p(1.0), although 1.00 occurs in a body as
  // well.
  Literal p = ix.literal(ix.head_id(0));
  EXPECT_EQ(p.to_string(), "p(1.0)");
  EXPECT_EQ(ix.heads(ix.head_id(0)).size(), 1u);
  // The bodies of r2 and r3 both count as uses of this literal, despite the different spelling in
  // one and the time bounds in the other.
  EXPECT_EQ(ix.bodies(ix.head_id(0)).size(), 2u);
  // The spelling 1.000 occurs nowhere in the theory, yet the lookup succeeds because decimals are
  // keyed by value. The negated literal gets the complement of the fact's id.
  EXPECT_EQ(ix.literal_id(make_literal("p", true, std::nullopt, {Value::decimal(*Decimal::parse("1.000"))})),
            complement(ix.head_id(0)));
  // A lookup does not add atoms: an unknown one gives no id.
  EXPECT_FALSE(ix.literal_id(atom_literal("zzz")));
  // An arithmetic argument is left out of the key.
  Theory a = tvl("(given (age ann 30)) (normally r2 (and (age ?p ?a) (lim ?p (+ ?a 1))) (ok ?p))");
  RuleIndex ai = RuleIndex::build(a);
  const auto& body = ai.theory().rules()[1].body;
  // Only ?p remains of the two arguments of lim, as (+ ?a 1) has no value before grounding.
  EXPECT_EQ(value_form(body[1].literal()).args.size(), 1u);
}

TEST(ReasonProof, LateSupportersWithOtherHeadTexts) {
  // The second supporter becomes applicable only after the literal is
  // proved; its head reads differently, so it adds a conclusion of its own.
  run_cases({
      {"time bounds", "(given f) (normally r2 f (during q 1 2)) (normally r3 g (during q 5 9)) (normally r5 f g)",
       "+D f f1; +d f f1; +d q[1,2] r2; +d g r5; +d q[5,9] r3; -D q; -D g"},
      {"decimal spelling", "(given f) (normally r2 f (p 1.0)) (normally r3 g (p 1.00)) (normally r5 f g)",
       "+D f f1; +d f f1; +d p(1.0) r2; +d g r5; +d p(1.00) r3; -D p(1.0); -D g"},
      {"same text", "(given f) (normally r2 f q) (normally r1 g q) (normally r5 f g)",
       "+D f f1; +d f f1; +d q r2; +d g r5; -D q; -D g"},
  });
}

TEST(ReasonProof, ManySuperiors) {
  // Ten names beat s; the one supporter present is among them or not.
  std::string base = "(given a) (normally s a (not q))";
  // Most of these names belong to no rule in any case. The list of superiors is long so that
  // lookups are tested at its start, middle and end, and r1 must not be confused with r10.
  for (int i = 1; i <= 10; ++i) base += " (prefer r" + std::to_string(i) + " s)";
  auto won_by = [](const std::string& label) { return "+D a f1; +d a f1; +d q " + label + "; -D q; -D ~q; -d ~q"; };
  // The last row uses t, which is not among the ten names. It supports q without beating s, so
  // both sides stay blocked.
  std::vector<std::pair<std::string, std::string>> cases = {
      {base + " (normally r1 a q)", won_by("r1")},
      {base + " (normally r6 a q)", won_by("r6")},
      {base + " (normally r10 a q)", won_by("r10")},
      {base + " (normally t a q)", "+D a f1; +d a f1; -D q; -d q; -D ~q; -d ~q"},
  };
  for (const auto& [src, expected] : cases) EXPECT_EQ(conclusions(src), expected) << src;
}

TEST(ReasonProof, CircularSuperiorityWarningsRepeatOnce) {
  struct WarnCase {
    const char* name;
    const char* src;
    std::size_t when_parsed;
  };
  // A pair causes a warning when its reverse is already declared. With x over y, y over x and x
  // over y again, the second and third each find a reverse, giving 2. A rule over itself is its
  // own reverse, so the first declaration is silent and the second warns. The labels need not name
  // existing rules.
  for (const WarnCase& c : std::vector<WarnCase>{
           {"no reverse", "(given a) (normally r1 a q) (normally r2 a (not q)) (prefer r1 r2) (prefer r1 r3)", 0},
           {"reversed pair", "(given a) (normally r1 a q) (normally r2 a (not q)) (prefer r1 r2) (prefer r2 r1)", 1},
           {"names of no rule", "(given a) (prefer x y) (prefer y x) (prefer x y)", 2},
           {"a rule over itself once", "(given a) (normally r1 a q) (prefer r1 r1)", 0},
           {"a rule over itself twice", "(given a) (normally r1 a q) (prefer r1 r1) (prefer r1 r1)", 1},
       }) {
    Warnings w;
    // Parsing happens after the collector is set up, so the lines counted next come from parsing
    // alone.
    torvane::core::Theory t = tvl(c.src);
    EXPECT_EQ(w.lines.size(), c.when_parsed) << c.name;
    ASSERT_TRUE(torvane::core::reason(t, {})) << c.name;
    // Reasoning repeats each of them once.
    EXPECT_EQ(w.lines.size(), 2 * c.when_parsed) << c.name;
    // The extra bound keeps the index inside the list if fewer lines arrived, since a failed
    // EXPECT does not end the test. The repeated warnings must come in the same order as the first
    // ones.
    for (std::size_t i = 0; i < c.when_parsed && i + c.when_parsed < w.lines.size(); ++i)
      EXPECT_EQ(w.lines[i + c.when_parsed], w.lines[i]) << c.name;
  }
}

TEST(ReasonProof, SmallestLabelAmongSupporters) {
  // Two supporters with the same head text: the conclusion names the
  // smaller label, compared byte by byte with a proper prefix first.
  struct LabelCase {
    const char* first;
    const char* second;
    const char* chosen;
  };
  // The smaller label is often the second one, so declaration order cannot explain the choice.
  // Labels of up to nine bytes and more cover a difference at the eighth byte and a prefix of
  // exactly eight. The last row needs unsigned bytes: 0xC3 is above 'z' (0x7A), but as a signed
  // char it would be negative and sort first.
  for (const LabelCase& c : std::vector<LabelCase>{
           {"rb", "ra", "ra"},
           {"rule_long_b", "rule_long_a", "rule_long_a"},
           {"abcdefghi", "abcdefgh", "abcdefgh"},
           {"abcdefgh", "abcdefgi", "abcdefgh"},
           {"r10", "r1", "r1"},
           {"z", "\xC3\xA9", "z"},
       }) {
    std::string src = std::string("(given a) (normally ") + c.first + " a q) (normally " + c.second + " a q)";
    // Two supporters still give a single +d entry, because their head texts are the same.
    EXPECT_EQ(conclusions(src), std::string("+D a f1; +d a f1; +d q ") + c.chosen + "; -D q") << src;
  }
}
