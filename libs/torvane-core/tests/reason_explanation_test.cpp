// Proof trees.
#include "reason_support.hpp"
#include "torvane/core/reason/explanation.hpp"

using namespace reason_test;
using namespace torvane::core;

namespace {
std::string tree(std::string_view src, std::string_view literal_fact) {
  Theory t = tvl(src);
  Literal l = tvl(std::string("(given ") + std::string(literal_fact) + ")").rules()[0].head();
  auto e = explanation::explain_literal(t, l);
  if (!e) return "ERROR " + e.error().display();
  if (!*e) return "none";
  std::string s = std::string(conclusion_tag((*e)->conclusion_type)) + " " + (*e)->literal.to_string() + "\n";
  if ((*e)->proof_tree) s += explanation::render(*(*e)->proof_tree);
  return s;
}
}  // namespace

TEST(Explanation, Trees) {
  struct C {
    const char* name;
    const char* src;
    const char* literal;
    const char* tree;
  };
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
  ASSERT_TRUE(e && *e && (*e)->proof_tree);
  const auto& node = *(*e)->proof_tree;
  EXPECT_TRUE(node.defeasible);
  ASSERT_TRUE(node.rule);
  EXPECT_EQ(node.rule->text, "(normally r1 (bird) (flies))");
  EXPECT_EQ(node.rule->kind, RuleKind::Defeasible);
  ASSERT_EQ(node.rule->children.size(), 1u);
  EXPECT_FALSE(node.rule->children[0].defeasible);
  EXPECT_EQ(node.rule->children[0].rule->kind, RuleKind::Fact);
  EXPECT_TRUE(node.rule->children[0].rule->children.empty());
  EXPECT_TRUE(node.conflicts_resolved.empty() && (*e)->blocked_alternatives.empty());
}

TEST(Explanation, DeepChainsEndWithAnError) {
  std::string src = "(given a0)";
  for (int i = 0; i < 1500; ++i)
    src += " (always s" + std::to_string(i + 2) + " a" + std::to_string(i) + " a" + std::to_string(i + 1) + ")";
  Theory t = tvl(src);
  auto shallow = explanation::explain_literal(t, atom_literal("a900"));
  ASSERT_TRUE(shallow && *shallow);
  auto deep = explanation::explain_literal(t, atom_literal("a1500"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReasonerError::Kind::ReasoningError);
}
