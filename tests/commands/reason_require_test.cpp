// `reason require` over a fixture vault: solutions found by the backwards
// search, their order and limit, assumed facts, and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "commands/fixtures/reason/reason_fixture.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

// Goals.md: g is blocked by a defeater, so it is not provable. Its rules:
// r4 (body holds), r1 (needs b), r2 (needs c, whose rule r3 needs d and e),
// r6 (needs loop, whose own rule r5 needs loop and m) and r7 (needs p,
// whose rule r8 holds but is defeated).
const char* const kAllSolutions =
    "Requirements to prove 'g':\n"
    "\n"
    "  Solution 1 via rule 'r4' ([[Goals]]:5)\n"
    "    r4: a => g\n"
    "    Note: All body literals are satisfied, but conclusion may be blocked by a defeater or superior rule.\n"
    "    No additional facts required.\n"
    "\n"
    "  Solution 2 via rule 'r1' ([[Goals]]:6)\n"
    "    r1: a, b => g\n"
    "    1 fact(s) required:\n"
    "      - 'b' (needed by rule 'r1')\n"
    "        No rules can derive 'b'; must be asserted as a fact\n"
    "        defined in: [[Goals]]\n"
    "\n"
    "  Solution 3 via rule 'r6' ([[Goals]]:9)\n"
    "    r6: loop => g\n"
    "    1 fact(s) required:\n"
    "      - 'm' (needed by rule 'r5')\n"
    "        No rules can derive 'm'; must be asserted as a fact\n"
    "        defined in: [[Goals]]\n"
    "\n"
    "  Solution 4 via rule 'r7' ([[Goals]]:12)\n"
    "    r7: p => g\n"
    "    1 fact(s) required:\n"
    "      - 'p' (needed by rule 'r7')\n"
    "        Rule 'r8' has all body literals, but 'p' is still not provable (may be defeated); asserting as fact "
    "would force it\n"
    "        defined in: [[Goals]]\n"
    "\n"
    "  Solution 5 via rule 'r2' ([[Goals]]:7)\n"
    "    r2: c => g\n"
    "    2 fact(s) required:\n"
    "      - 'd' (needed by rule 'r3')\n"
    "        No rules can derive 'd'; must be asserted as a fact\n"
    "        defined in: [[Goals]]\n"
    "      - 'e' (needed by rule 'r3')\n"
    "        No rules can derive 'e'; must be asserted as a fact\n"
    "        defined in: [[Goals]]\n"
    "\n";

class ReasonRequire : public ::testing::Test {
 protected:
  void SetUp() override { copy_reason_fixture(v, "../reason_require/goals"); }
  Vault v;
};

TEST_F(ReasonRequire, SolutionsSortedByTheFactsTheyNeed) {
  auto t = v.table({"reason", "require", "g"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, kAllSolutions);
}

TEST_F(ReasonRequire, MaxSolutions) {
  struct Case {
    const char* limit;
    std::vector<std::string> via;
  };
  // The search stops once enough solutions needing facts are found; a
  // satisfied rule does not count towards that stop, and the sort comes
  // before the cut.
  for (const Case& c :
       std::vector<Case>{{"0", {}}, {"1", {"r4"}}, {"2", {"r4", "r1"}}, {"9", {"r4", "r1", "r6", "r7", "r2"}}}) {
    SCOPED_TRACE(c.limit);
    auto j = v.json({"reason", "require", "g", "--max-solutions", c.limit});
    ASSERT_EQ(j.status, 0) << j.err;
    json::Value r = parse_json(j.out);
    EXPECT_EQ(member(r, "status").as_string(), "requirements_found");
    std::vector<std::string> via;
    for (const auto& s : member(r, "solutions").as_array()) via.push_back(member(s, "via_rule").as_string());
    EXPECT_EQ(via, c.via);
  }
  EXPECT_EQ(v.table({"reason", "require", "g", "--max-solutions", "0"}).out,
            "Requirements to prove 'g':\n\n  No solution paths found.\n");
}

TEST_F(ReasonRequire, JsonSolutionShape) {
  auto j = v.json({"reason", "require", "g", "--max-solutions", "2"});
  EXPECT_NE(j.out.find("{\n  \"literal\": \"g\",\n  \"status\": \"requirements_found\",\n  \"solutions\": [\n"
                       "    {\n      \"required_facts\": [],\n      \"via_rule\": \"r4\",\n"
                       "      \"rule_text\": \"r4: a => g\",\n      \"source_page\": \"Goals\",\n"
                       "      \"source_file\": \"Goals.md\",\n      \"source_line\": 5,\n      \"note\": "),
            std::string::npos)
      << j.out;
  // No note on a solution that needs facts; no message, no snapshot.
  EXPECT_NE(j.out.find("      \"source_line\": 6\n    }\n  ],\n  \"assumed\": []\n}\n"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"needed_by_rule\": \"r1\",\n          \"needed_in_page\": \"Goals\"\n"), std::string::npos);
}

TEST_F(ReasonRequire, AlreadyProvableAndAssumedFacts) {
  auto a = v.table({"reason", "require", "a"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, "Literal 'a' is already provable. No additional facts needed.\n");
  EXPECT_EQ(v.json({"reason", "require", "a"}).out,
            "{\n  \"literal\": \"a\",\n  \"status\": \"already_provable\",\n  \"message\": \"Literal 'a' is already "
            "provable. No additional facts needed.\",\n  \"solutions\": [],\n  \"assumed\": []\n}\n");

  // An assumed goal is provable before anything else is looked at.
  EXPECT_EQ(v.table({"reason", "require", "g", "--assume", "(given (g))"}).out,
            "Literal 'g' is already provable. No additional facts needed.\n  (with assumed facts: g)\n");

  // Assumed facts are not reasoned with: r1's body now holds, so it gets the
  // note; rules in the assumption are ignored.
  auto b = v.json({"reason", "require", "g", "--assume", "(given (b)) (normally x9 (a) (b))", "--max-solutions", "9"});
  json::Value r = parse_json(b.out);
  EXPECT_EQ(member(r, "assumed").as_array().size(), 1u);
  EXPECT_EQ(member(r, "assumed").as_array()[0].as_string(), "b");
  const auto& s = member(r, "solutions").as_array();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(member(s[1], "via_rule").as_string(), "r1");
  EXPECT_NE(s[1].find("note"), nullptr);
  EXPECT_NE(v.table({"reason", "require", "g", "--assume", "(given (b))"}).out.find("  Assumed facts: b\n\n"),
            std::string::npos);
}

TEST_F(ReasonRequire, SnapshotKeyUnderAt) {
  ASSERT_EQ(v.table({"index"}).status, 0);  // takes the first snapshot
  auto j = v.json({"--at", "now", "reason", "require", "a"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_NE(j.out.find("  \"assumed\": [],\n  \"snapshot\": {\n    \"change_id\": "), std::string::npos) << j.out;
}

TEST_F(ReasonRequire, Refusals) {
  auto bad = v.table({"reason", "require", "g", "--assume", "(given"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("--assume TVL parse error: TVL parse error", 0), 0u) << bad.err;
  auto bad_json = v.json({"reason", "require", "g", "--assume", "(given"});
  EXPECT_EQ(bad_json.status, 1);
  EXPECT_NE(bad_json.err.find("\"error\": \"--assume TVL parse error: "), std::string::npos);
  EXPECT_NE(bad_json.err.find("\"code\": 1\n}\n"), std::string::npos);

  auto near = v.table({"reason", "require", "gx"});
  EXPECT_EQ(near.status, 1);
  EXPECT_EQ(near.out, "");
  EXPECT_EQ(near.err.rfind("No rules found with 'gx' as head. Did you mean: ", 0), 0u) << near.err;
  EXPECT_NE(near.err.find(" g,"), std::string::npos) << near.err;
  EXPECT_EQ(near.err.substr(near.err.size() - 2), "?\n");

  auto far = v.json({"reason", "require", "nosuch_literal_here"});
  EXPECT_EQ(far.status, 1);
  EXPECT_EQ(far.out,
            "{\n  \"error\": \"No rules found with 'nosuch_literal_here' as head \u2014 cannot determine "
            "requirements\",\n  \"literal\": \"nosuch_literal_here\",\n  \"suggestions\": []\n}\n");

  Vault empty;
  empty.write("Page.md", "no rules\n");
  auto e = empty.table({"reason", "require", "g"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "No TVL blocks found in vault.\n");
}

// Birds: the instance of r1 for opus is a solution under r1's name and
// source with its instantiated text; r2 beats it, hence the note.
TEST(ReasonRequireGround, InstanceOfAVariableRule) {
  Vault v;
  copy_reason_fixture(v, "birds");
  auto t = v.table({"reason", "require", "flies(opus)"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "Requirements to prove 'flies(opus)':\n"
            "\n"
            "  Solution 1 via rule 'r1' ([[Birds]]:8)\n"
            "    r1: bird(opus) => flies(opus)\n"
            "    Note: All body literals are satisfied, but conclusion may be blocked by a defeater or superior "
            "rule.\n"
            "    No additional facts required.\n"
            "\n");
  auto j = v.json({"reason", "require", "flies(opus)"});
  EXPECT_EQ(j.status, 0) << j.err;
  json::Value r = parse_json(j.out);
  const auto& s = member(r, "solutions").as_array().at(0);
  EXPECT_EQ(member(s, "via_rule").as_string(), "r1");
  EXPECT_EQ(member(s, "source_file").as_string(), "Birds.md");
  EXPECT_EQ(member(s, "source_line").as_u64(), 8u);

  auto provable = v.table({"reason", "require", "~flies(opus)"});
  EXPECT_EQ(provable.status, 0) << provable.err;
  EXPECT_EQ(provable.out, "Literal '~flies(opus)' is already provable. No additional facts needed.\n");
}

}  // namespace
}  // namespace skav::testing
