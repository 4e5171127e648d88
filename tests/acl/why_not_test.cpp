/*
 * Checks the explanation of a permission: one row for each rule that could conclude it, with the
 * blockers that stand in its way. Small theories go straight to the reasoner to show each kind of
 * blocker alone, and a vault evaluation then shows the rows that the access rules themselves give.
 * The last test ties the numeric proof tags to the reasoner's own conclusion codes.
 */
#include "acl/why_not.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl_fixture.hpp"
#include "base/json/json.hpp"

namespace skav::acl {
namespace {

using testing::AclVault;
using testing::page_block;

// An evaluation whose theory is the given text alone.
AclEvaluation over(const std::string& text) {
  // Only the reasoning is filled in; the decision keeps its default, so these cases rest on the
  // theory alone.
  AclEvaluation ev;
  auto r = reason::reason_over_blocks({page_block("t.tvl", "t", text)});
  EXPECT_TRUE(r);
  ev.reasoning = std::move(*r);
  return ev;
}

const char* kBob = "bob";

TEST(WhyNot, Cases) {
  struct Case {
    const char* name;
    const char* theory;
    // No rows means that no rule concludes the target; a row without blockers means that nothing
    // stands in that rule's way.
    std::vector<WhyNotEntry> rows;
  };
  // Only opponents with a proved body count. With (x) given and (y) not, d1 blocks both
  // candidates, the strict c2 included, while d2 is not listed. Likewise s1 blocks c1, but s2,
  // though preferred to c2, leaves it without blockers.
  const std::vector<Case> cases = {
      {"no rule concludes the target", "(given (x))\n(normally r (x) (can-read \"bob\" \"other\"))\n", {}},
      {"two unproved body literals",
       "(normally c1 (and (p \"bob\") (q \"bob\")) (can-read \"bob\" \"home\"))\n",
       {{"c1",
         "Defeasible",
         {{"failed_body", "p(bob)", "precondition not provable"},
          {"failed_body", "q(bob)", "precondition not provable"}}}}},
      {"a defeater with a proved body blocks every candidate",
       "(given (x))\n(normally c1 (x) (can-read \"bob\" \"home\"))\n(always c2 (x) (can-read \"bob\" \"home\"))\n"
       "(except d1 (x) (not (can-read \"bob\" \"home\")))\n(except d2 (y) (not (can-read \"bob\" \"home\")))\n",
       {{"c1", "Defeasible", {{"defeated", "~can-read(bob, home)", "blocked by defeater 'd1'"}}},
        {"c2", "Strict", {{"defeated", "~can-read(bob, home)", "blocked by defeater 'd1'"}}}}},
      {"a superior rule blocks only the candidate it is preferred to",
       "(given (x))\n(normally c1 (x) (can-read \"bob\" \"home\"))\n(normally c2 (x) (can-read \"bob\" \"home\"))\n"
       "(normally s1 (x) (not (can-read \"bob\" \"home\")))\n(normally s2 (y) (not (can-read \"bob\" \"home\")))\n"
       "(prefer s1 c1)\n(prefer s2 c2)\n",
       {{"c1", "Defeasible", {{"defeated", "~can-read(bob, home)", "defeated by superior rule 's1'"}}},
        {"c2", "Defeasible", {}}}},
      {"nothing in the way",
       "(given (x))\n(normally c1 (x) (can-read \"bob\" \"home\"))\n",
       {{"c1", "Defeasible", {}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acl_why_not(kBob, "home", Permission::read, over(c.theory)), c.rows) << c.name;
  }
}

// A reader asks to edit, so each of the three rules that could allow it must appear with its
// reason.
TEST(WhyNot, OverAnAccessEvaluation) {
  AclVault v;
  v.add_user("rita");
  v.write_policy("(given (role \"rita\" reader))\n");
  auto ev = evaluate(v.context(), AclQuery{"rita", "007", 1, Permission::edit, false}, {}, {});
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->decision.allowed);
  std::vector<WhyNotEntry> rows = acl_why_not("rita", "007", Permission::edit, *ev);
  std::vector<std::string> labels;
  for (const WhyNotEntry& r : rows) labels.push_back(r.rule_label);
  EXPECT_EQ(labels, (std::vector<std::string>{"s-owner-edit", "r-admin-edit", "r-scoped-edit"}));
  // Stops the test here if the count differs, before the two blockers are indexed.
  ASSERT_EQ(rows[2].blockers.size(), 2u);
  EXPECT_EQ(rows[2].blockers[0].literal, "role(rita, editor)");
  EXPECT_EQ(rows[2].blockers[1].literal, "in-scope((007, rita)");
  // Pins the field names and their order. The raw strings need the delimiter j because the text
  // holds a parenthesis followed by a quote, in owner(rita)", which would end a plain raw string
  // early.
  EXPECT_EQ(json::to_compact(rows[0]).value_or(""),
            R"j({"rule_label":"s-owner-edit","rule_type":"Strict","blockers":[{"blocker_type":"failed_body",)j"
            R"j("literal":"owner(rita)","explanation":"precondition not provable"}]})j");
}

TEST(ProofTag, ByMeaning) {
  EXPECT_EQ(proof_tag_text(0), "+D");
  EXPECT_EQ(proof_tag_text(1), "+d");
  EXPECT_EQ(proof_tag_text(2), "-D");
  EXPECT_EQ(proof_tag_text(3), "-d");
  // One past the last tag gives empty text rather than a neighbour's.
  EXPECT_EQ(proof_tag_text(4), "");
  for (ConclusionType t : {ConclusionType::DefinitelyProvable, ConclusionType::DefinitelyNotProvable,
                           ConclusionType::DefeasiblyProvable, ConclusionType::DefeasiblyNotProvable})
    EXPECT_EQ(proof_tag_text(proof_tag_value(t)), reason::conclusion_code(t));
}

}  // namespace
}  // namespace skav::acl
