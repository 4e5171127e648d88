// Proof trees.
#include "reason_support.hpp"
#include "torvane/core/reason/explanation.hpp"

using namespace reason_test;
using namespace torvane::core;

namespace {
// Explains one literal of the theory in src and packs the outcome into a string: "ERROR" with a
// message, "none" when there is no conclusion, or the tag and literal on one line followed by the
// rendered tree.
std::string tree(std::string_view src, std::string_view literal_fact) {
  Theory t = tvl(src);
  // Parsing the literal as a fact and taking its head lets the cases write it in the same syntax
  // as the theory.
  Literal l = tvl(std::string("(given ") + std::string(literal_fact) + ")").rules()[0].head();
  auto e = explanation::explain_literal(t, l);
  if (!e) return "ERROR " + e.error().display();
  // The outcome has two levels: e holds an error or a result, and that result may itself be empty.
  if (!*e) return "none";
  std::string s = std::string(conclusion_tag((*e)->conclusion_type)) + " " + (*e)->literal.to_string() + "\n";
  // A proved conclusion can lack a tree, and then the first line stands alone, as in the case of
  // the grounded instance.
  if ((*e)->proof_tree) s += explanation::render(*(*e)->proof_tree);
  return s;
}
}  // namespace

// In the rendered tree <- marks a fact and <= a defeasible rule, followed by the label, and each
// premise is indented two spaces deeper. Facts written without a label appear as f1.
TEST(Explanation, Trees) {
  struct C {
    const char* name;
    const char* src;
    const char* literal;
    const char* tree;
  };
  // In the cycle case b could follow from a or from c. The proof of c goes through b, so b has to
  // rest on a by r2, or the tree would never end.
  std::vector<C> cases = {
      {"not provable", "(normally r1 a b)", "(b)", "none"},
      {"fact", "(given bird)", "(bird)", "+D bird\nbird <- f1\n"},
      {"defeasible rule over a fact", "(given bird) (normally r1 bird flies)", "(flies)",
       "+d flies\nflies <= r1\n  bird <- f1\n"},
      {"bounded conclusion", "(given (during (p a) 1 5))", "(p a)", "+D p(a)[1,5]\np(a) <- f1\n"},
      {"cycle", "(given a) (normally r2 a b) (normally r3 b c) (normally r4 c b)", "(c)",
       "+d c\nc <= r3\n  b <= r2\n    a <- f1\n"},
      {"grounded instances are not in the theory", "(given (p a)) (normally r (p ?x) (q ?x))", "(q a)", "+d q(a)\n"},
      {"an unbound body variable falls back to a matching conclusion",
       "(given (p a)) (given (s b)) (always r5 (and (p ?x) (s ?y)) (t ?x))", "(t a)", "+D t(a)\n"},
      {"reasoning error", "(normally r2 (p ?x) (q ?y))", "(q a)",
       "ERROR validation error: Unsafe rule 'r2': variable ?y in head but not in body"},
  };
  for (const C& c : cases) EXPECT_EQ(tree(c.src, c.literal), c.tree) << c.name;
}

TEST(Explanation, RecordsOfTheTree) {
  Theory t = tvl("(given bird) (normally r1 bird flies)");
  auto e = explanation::explain_literal(t, atom_literal("flies"));
  // The lines below dereference the result, the optional and the tree, so the test stops here if
  // one of them is missing.
  ASSERT_TRUE(e && *e && (*e)->proof_tree);
  const auto& node = *(*e)->proof_tree;
  EXPECT_TRUE(node.defeasible);
  ASSERT_TRUE(node.rule);
  // The text is written anew from the rule, which puts the bare atoms of the source in
  // parentheses.
  EXPECT_EQ(node.rule->text, "(normally r1 (bird) (flies))");
  EXPECT_EQ(node.rule->kind, RuleKind::Defeasible);
  ASSERT_EQ(node.rule->children.size(), 1u);
  // The flag belongs to the node: a fact stays definite even below a defeasible conclusion.
  EXPECT_FALSE(node.rule->children[0].defeasible);
  EXPECT_EQ(node.rule->children[0].rule->kind, RuleKind::Fact);
  EXPECT_TRUE(node.rule->children[0].rule->children.empty());
  EXPECT_TRUE(node.conflicts_resolved.empty() && (*e)->blocked_alternatives.empty());
}

// A proof of 900 steps must still be explained, while one of 1500 steps must come back as an error
// value. The limit itself lies somewhere between and is not fixed here.
TEST(Explanation, DeepChainsEndWithAnError) {
  std::string src = "(given a0)";
  // Step i adds a strict rule from a<i> to a<i+1>, so a<n> rests on n rules above the fact a0.
  for (int i = 0; i < 1500; ++i)
    src += " (always s" + std::to_string(i + 2) + " a" + std::to_string(i) + " a" + std::to_string(i + 1) + ")";
  Theory t = tvl(src);
  auto shallow = explanation::explain_literal(t, atom_literal("a900"));
  ASSERT_TRUE(shallow && *shallow);
  // The theory is the same as for a900, so only the depth of the proof differs.
  auto deep = explanation::explain_literal(t, atom_literal("a1500"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReasonerError::Kind::ReasoningError);
}

namespace {
// Facts a0 and b0; each step i has two rules from (and a<i> b<i>), one to
// a<i+1> and one to b<i+1>: every proof below a step is shared by both.
std::string diamond(int steps) {
  std::string src = "(given a0) (given b0)";
  for (int i = 0; i < steps; ++i) {
    const std::string n = std::to_string(i), m = std::to_string(i + 1);
    src += " (normally ra" + n + " (and a" + n + " b" + n + ") a" + m + ")";
    src += " (normally rb" + n + " (and a" + n + " b" + n + ") b" + m + ")";
  }
  return src;
}
}  // namespace

TEST(ProofGraph, SharedSubProofsAreOneNode) {
  // Forty steps are enough to make a tree with repeated sub-proofs far too large to build, so the
  // test depends on the sharing.
  Theory t = tvl(diamond(40));
  auto g = explanation::ProofGraph::build(t);
  ASSERT_TRUE(g);
  auto top = g->find(atom_literal("a40"));
  ASSERT_TRUE(top);
  EXPECT_EQ(g->conclusion(*top).conclusion_type, ConclusionType::DefeasiblyProvable);
  ASSERT_TRUE(g->rule(*top));
  // a40 is derived in the last step, i = 39.
  EXPECT_EQ(g->rule(*top)->label, "ra39");
  // Walking all 40 steps visits each node once, though the tree below a40
  // has 2^41 - 1 nodes.
  std::vector<explanation::ProofGraph::NodeId> level{*top};
  // Each round starts with the single node of a<step+1> in level and goes down through its first
  // premise.
  for (int step = 39; step >= 0; --step) {
    auto premises = g->premises(level[0]);
    ASSERT_EQ(premises.size(), 2u) << step;
    EXPECT_EQ(premises[0].literal.to_string(), "a" + std::to_string(step));
    EXPECT_EQ(premises[1].literal.to_string(), "b" + std::to_string(step));
    // Both rules of the step share the premises of the step below.
    auto other = g->premises(premises[1].node);
    // At step 0 the premises are the facts a0 and b0, which have no premises to compare.
    if (step > 0) {
      auto first = g->premises(premises[0].node);
      ASSERT_EQ(first.size(), 2u);
      // Compares node ids, because equal literals could still sit in separate nodes.
      EXPECT_EQ(first[0].node, other[0].node);
      EXPECT_EQ(first[1].node, other[1].node);
    }
    level = {premises[0].node};
  }
  EXPECT_TRUE(g->premises(level[0]).empty());  // the fact a0
  EXPECT_EQ(g->rule(level[0])->kind, RuleKind::Fact);
}

// A null premises field means that the literal has no proof, an empty string that it is proved
// without premises, as a fact is. The last case has its facts on both sides of the rule, and the
// premises still follow the order of the rule body.
TEST(ProofGraph, PremisesFollowExplain) {
  struct C {
    const char* name;
    const char* src;
    const char* literal;
    const char* premises;  // the premise literals, one per line
  };
  const C cases[] = {
      {"not provable", "(normally r1 a b)", "b", nullptr},
      {"fact", "(given bird)", "bird", ""},
      {"rule over a fact", "(given bird) (normally r1 bird flies)", "flies", "bird\n"},
      // The cycle is the caller's to cut: b's premise c is on the path.
      {"cycle", "(given a) (normally r2 a b) (normally r3 b c) (normally r4 c b)", "b", "a\n"},
      {"rule over two facts", "(given a) (normally r1 (and a b) c) (given b)", "c", "a\nb\n"},
  };
  for (const C& c : cases) {
    Theory t = tvl(c.src);
    auto g = explanation::ProofGraph::build(t);
    ASSERT_TRUE(g) << c.name;
    auto node = g->find(atom_literal(c.literal));
    if (!c.premises) {
      // A literal without a proof may still have a node, but then no rule may be attached to it.
      if (node) { EXPECT_FALSE(g->rule(*node)) << c.name; }
      continue;
    }
    ASSERT_TRUE(node) << c.name;
    std::string shown;
    // Lists direct premises only; what lies below them is reached through their own nodes.
    for (const auto& p : g->premises(*node)) shown += p.literal.to_string() + "\n";
    EXPECT_EQ(shown, c.premises) << c.name;
  }
  // The rule can be parsed, but its head variable ?y does not occur in the body, so the build
  // refuses the theory and there is no graph to query.
  auto bad = explanation::ProofGraph::build(tvl("(normally r2 (p ?x) (q ?y))"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ReasonerError::Kind::Validation);
}
