// `reason why-not` over a fixture vault: the candidate rules of a literal
// with their missing preconditions, defeaters and superior rules, and the
// refusals of provable and unknown literals.
#include <gtest/gtest.h>

#include <string>

#include "commands/fixtures/reason/reason_fixture.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

// w has three rules: w1 misses q (which rule w3 could give), w2 is beaten
// by the superior s1, and w4 misses a literal nothing asserts; the defeater
// x1 of ~w blocks all three.
const char* const kWhyNotW =
    "Why not 'w'?  (conclusion: -D)\n"
    "\n"
    "  3 rule(s) could prove 'w':\n"
    "\n"
    "  Rule 'w1' [Defeasible]  ([[Why]]:5)\n"
    "    w1: a, q => w\n"
    "    MISSING: 'q'\n"
    "      Would need to be asserted by:\n"
    "        [[Sources]]:4 (rule 'w3')\n"
    "    DEFEATED: Blocked by defeater 'x1': all its preconditions are met\n"
    "      by 'x1' at [[Sources]]:5\n"
    "\n"
    "  Rule 'w2' [Defeasible]  ([[Why]]:6)\n"
    "    w2: a => w\n"
    "    DEFEATED: Blocked by defeater 'x1': all its preconditions are met\n"
    "      by 'x1' at [[Sources]]:5\n"
    "    DEFEATED: Defeated by superior rule 's1' which proves '~w'\n"
    "      by 's1' at [[Why]]:8\n"
    "\n"
    "  Rule 'w4' [Defeasible]  ([[Why]]:7)\n"
    "    w4: nothing => w\n"
    "    MISSING: 'nothing'\n"
    "      Not asserted by any document in the vault.\n"
    "    DEFEATED: Blocked by defeater 'x1': all its preconditions are met\n"
    "      by 'x1' at [[Sources]]:5\n"
    "\n";

class ReasonWhyNot : public ::testing::Test {
 protected:
  void SetUp() override { copy_reason_fixture(v, "../reason_why_not/blocked"); }
  Vault v;
};

TEST_F(ReasonWhyNot, BlockersOfEveryCandidate) {
  auto t = v.table({"reason", "why-not", "w"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, kWhyNotW);
}

TEST_F(ReasonWhyNot, JsonReport) {
  auto j = v.json({"reason", "why-not", "w"});
  EXPECT_EQ(j.status, 0) << j.err;
  json::Value r = parse_json(j.out);
  EXPECT_EQ(member(r, "conclusion").as_string(), "-D");
  EXPECT_FALSE(member(r, "is_fact").as_bool());
  EXPECT_TRUE(member(r, "fact_sources").as_array().empty());
  EXPECT_EQ(r.find("snapshot"), nullptr);
  const auto& w1 = member(r, "candidate_rules").as_array()[0];
  EXPECT_EQ(member(w1, "rule_text").as_string(), "w1: a, q => w");
  const auto& blockers = member(w1, "blockers").as_array();
  ASSERT_EQ(blockers.size(), 2u);
  EXPECT_EQ(member(blockers[0], "blocker_type").as_string(), "failed_body");
  EXPECT_EQ(member(blockers[0], "literal").as_string(), "q");
  EXPECT_EQ(member(blockers[1], "blocker_type").as_string(), "defeated");
  EXPECT_EQ(member(blockers[1], "literal").as_string(), "~w");
  EXPECT_NE(j.out.find("      \"source\": {\n        \"page\": \"Why\",\n        \"path\": \"Why.md\",\n"
                       "        \"line\": 5,\n        \"rule_label\": \"w1\"\n      },\n"),
            std::string::npos)
      << j.out;
}

TEST_F(ReasonWhyNot, LiteralWithoutConclusion) {
  // A rule over variables that nothing grounds: no conclusion at all.
  auto t = v.table({"reason", "why-not", "v(?x)"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "Why not 'v(?x)'?  (conclusion: none)\n\n  1 rule(s) could prove 'v(?x)':\n\n"
            "  Rule 'v1' [Defeasible]  ([[Why]]:10)\n    v1: u(?x) => v(?x)\n    MISSING: 'u(?x)'\n"
            "      Not asserted by any document in the vault.\n\n");
}

TEST_F(ReasonWhyNot, ProvableLiteralIsReferredToExplain) {
  auto t = v.table({"reason", "why-not", "~w"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "Literal '~w' IS provable. Use 'skav reason explain ~w' instead.\n");
  auto j = v.json({"reason", "why-not", "a"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.out,
            "{\n  \"error\": \"Literal 'a' IS provable. Use 'skav reason explain a' instead.\",\n"
            "  \"literal\": \"a\",\n  \"hint\": \"skav reason explain a\"\n}\n");
}

TEST_F(ReasonWhyNot, UnknownLiteral) {
  auto t = v.table({"reason", "why-not", "ww"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err.rfind("Literal 'ww' not found in theory. Did you mean: ", 0), 0u) << t.err;
  auto j = v.json({"reason", "why-not", "nosuch_literal_here"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.out,
            "{\n  \"error\": \"Literal 'nosuch_literal_here' not found in theory\",\n"
            "  \"literal\": \"nosuch_literal_here\",\n  \"suggestions\": []\n}\n");
}

// Birds: r1 makes every bird fly, r2 makes every penguin not fly and is
// preferred to r1; opus is both. The instance of r1 for opus is named r1,
// shows its instantiated text and is beaten by r2's instance.
TEST(ReasonWhyNotGround, InstanceOfAVariableRule) {
  Vault v;
  copy_reason_fixture(v, "birds");
  auto t = v.table({"reason", "why-not", "flies(opus)"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "Why not 'flies(opus)'?  (conclusion: -D)\n"
            "\n"
            "  1 rule(s) could prove 'flies(opus)':\n"
            "\n"
            "  Rule 'r1' [Defeasible]  ([[Birds]]:8)\n"
            "    r1: bird(opus) => flies(opus)\n"
            "    DEFEATED: Defeated by superior rule 'r2' which proves '~flies(opus)'\n"
            "      by 'r2' at [[Penguins]]:7\n"
            "\n");

  json::Value r = parse_json(v.json({"reason", "why-not", "flies(opus)"}).out);
  const auto& candidate = member(r, "candidate_rules").as_array().at(0);
  EXPECT_EQ(member(candidate, "rule_label").as_string(), "r1");
  EXPECT_EQ(member(member(candidate, "source"), "path").as_string(), "Birds.md");
  const auto& blocker = member(candidate, "blockers").as_array().at(0);
  EXPECT_EQ(member(blocker, "literal").as_string(), "~flies(opus)");
  EXPECT_EQ(member(member(blocker, "sources").as_array().at(0), "rule_label").as_string(), "r2");

  // The rule as written still answers for its own text; an instance that
  // holds is refused as provable; no instance exists for a non-bird.
  auto written = v.table({"reason", "why-not", "flies(?x)"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_NE(written.out.find("    r1: bird(?x) => flies(?x)\n"), std::string::npos) << written.out;
  auto provable = v.table({"reason", "why-not", "flies(tweety)"});
  EXPECT_EQ(provable.status, 1);
  EXPECT_EQ(provable.err.rfind("Literal 'flies(tweety)' IS provable.", 0), 0u) << provable.err;
  auto unknown = v.table({"reason", "why-not", "flies(polly)"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("Literal 'flies(polly)' not found in theory. Did you mean: ", 0), 0u) << unknown.err;
}

}  // namespace
}  // namespace skav::testing
