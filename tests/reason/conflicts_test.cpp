// The unresolved-conflict definition shared by `reason status` and
// `reason conflicts`, over small theories.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "reason/conflicts.hpp"

namespace skav::reason {
namespace {

// Runs small rule texts through reason_over_blocks and checks what unresolved_conflicts reports
// for each result. reason_text wraps a text in a single block; the table test compares the atoms
// and the first conflict's superiority pairs, and the later tests look at the rules and facts kept
// per side and at a default VaultReasoning. A text that cannot be reasoned over marks the test
// failed but still yields an empty VaultReasoning, so the caller runs on.
VaultReasoning reason_text(const std::string& tvl) {
  types::TvlBlock b;
  b.source_file = "rules.tvl";
  b.source_page = "rules";
  b.start_line = 1;
  b.end_line = 1;
  b.content = tvl;
  auto r = reason_over_blocks({b});
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : VaultReasoning{};
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* name;
  const char* tvl;
  std::vector<std::string> atoms;  // the unresolved conflicts, in order
  // Looked at only when a conflict is found; beside an empty atom list it plays no part.
  Pairs superiorities;             // of the first conflict
};

TEST(UnresolvedConflicts, Table) {
  // Pairs put the superior rule first, as prefer does. In "partial superiority" r1 and r3 conclude
  // flies and r2 its negation; (prefer r1 r2) leaves r3 and r2 unordered, so flies stays listed,
  // with {r1, r2} beside it.
  const std::vector<Case> cases = {
      {"opposed defeasible rules",
       "(given (a)) (normally r1 (a) (flies)) (normally r2 (a) (not (flies)))",
       {"flies"},
       {}},
      {"superiority settles them",
       "(given (a)) (normally r1 (a) (flies)) (normally r2 (a) (not (flies))) (prefer r1 r2)",
       {},
       {}},
      {"partial superiority",
       "(given (a)) (normally r1 (a) (flies)) (normally r3 (a) (flies)) (normally r2 (a) (not (flies)))"
       " (prefer r1 r2)",
       {"flies"},
       {{"r1", "r2"}}},
      {"inferior named first is recorded as superior",
       "(given (a)) (normally r1 (a) (flies)) (normally r3 (a) (flies)) (normally r2 (a) (not (flies)))"
       " (prefer r2 r3)",
       {"flies"},
       {{"r2", "r3"}}},
      {"one strict side wins", "(given (a)) (always s1 (a) (flies)) (normally r2 (a) (not (flies)))", {}, {}},
      {"strict on both sides", "(given (a)) (always s1 (a) (flies)) (always s2 (a) (not (flies)))", {"flies"}, {}},
      // Superiority does not override strict conclusions: both stay +D.
      {"strict on both sides with superiority",
       "(given (a)) (always s1 (a) (flies)) (always s2 (a) (not (flies))) (prefer s1 s2)",
       {"flies"},
       {{"s1", "s2"}}},
      {"fact against a defeasible rule", "(given (bird)) (normally r1 (bird) (not (bird)))", {"bird"}, {}},
      {"a strict rule settles the fact's side",
       "(given (bird)) (normally r1 (bird) (not (bird))) (always s1 (bird) (bird))",
       {},
       {}},
      {"facts on both sides", "(given (bird)) (given (not (bird)))", {"bird"}, {}},
      {"unbeaten defeater", "(given (a)) (normally r1 (a) (flies)) (except d1 (a) (not (flies)))", {"flies"}, {}},
      {"defeater beaten by superiority",
       "(given (a)) (normally r1 (a) (flies)) (except d1 (a) (not (flies))) (prefer r1 d1)",
       {},
       {}},
      // The defeasible pairs are ordered, but the defeater still blocks.
      {"ordered rules beside an unbeaten defeater",
       "(given (a)) (normally r1 (a) (flies)) (normally r3 (a) (not (flies))) (except d4 (a) (not (flies)))"
       " (prefer r1 r3)",
       {"flies"},
       {{"r1", "r3"}}},
      {"one side only", "(given (a)) (normally r1 (a) (flies)) (normally r2 (a) (flies))", {}, {}},
      {"sorted by atom",
       "(given (a)) (normally r1 (a) (zeta)) (normally r2 (a) (not (zeta))) (normally r3 (a) (alpha))"
       " (normally r4 (a) (not (alpha)))",
       {"alpha", "zeta"},
       {}},
  };
  for (const Case& c : cases) {
    // Names the case in each failure raised in this pass, including one from inside reason_text.
    SCOPED_TRACE(c.name);
    VaultReasoning r = reason_text(c.tvl);
    auto found = unresolved_conflicts(r);
    std::vector<std::string> atoms;
    for (const auto& f : found) atoms.push_back(f.atom);
    EXPECT_EQ(atoms, c.atoms);
    // front() needs a non-empty result, and cases without a conflict have none. For "sorted by
    // atom" the first conflict is alpha.
    if (!found.empty()) {
      EXPECT_EQ(found.front().existing_superiorities, c.superiorities);
    }
  }
}

TEST(UnresolvedConflicts, SidesKeepTheirSourcesInOrder) {
  VaultReasoning r = reason_text(
      "(given (bird))\n(normally r1 (bird) (flies))\n(except d1 (bird) (not (flies)))\n(given (not (flies)))\n"
      "(normally r2 (bird) (flies))\n");
  auto found = unresolved_conflicts(r);
  // Stops the test on a wrong count, since front() and the indexing below rely on it.
  ASSERT_EQ(found.size(), 1u);
  const LiteralConflict& c = found.front();
  EXPECT_EQ(c.atom, "flies");
  // The two rules for flies keep their order in the text, r1 before r2, although a defeater and a
  // fact stand between them.
  ASSERT_EQ(c.positive_rules.size(), 2u);
  EXPECT_EQ(c.positive_rules[0]->label, "r1");
  EXPECT_EQ(c.positive_rules[1]->label, "r2");
  // The defeater d1 is kept as a rule of the negative side, while the given (not (flies)) goes to
  // the negative facts.
  ASSERT_EQ(c.negative_rules.size(), 1u);
  EXPECT_EQ(c.negative_rules[0]->label, "d1");
  EXPECT_TRUE(c.positive_facts.empty());
  ASSERT_EQ(c.negative_facts.size(), 1u);
  EXPECT_EQ(c.negative_facts[0]->literal.to_string(), "~flies");
}

TEST(UnresolvedConflicts, EmptyReasoningHasNone) { EXPECT_TRUE(unresolved_conflicts(VaultReasoning{}).empty()); }

}  // namespace
}  // namespace skav::reason
