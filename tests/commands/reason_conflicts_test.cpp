// `reason conflicts` over small fixture vaults: the listed conflicts, their
// table and JSON forms, suggestions and --fail-on-conflicts.
#include <gtest/gtest.h>

#include <string>

#include "commands/fixtures/reason/reason_fixture.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

// Compared whole with the output over the "mixed" fixture, so each space, blank line and page line
// number counts. The three entries cover one situation each. For flies, r1 > r2 exists, but
// nothing ranks r3 against r2, so the pair stays unsettled and the suggested preferences name only
// r3 and r2. For sings, the opponent is a defeater. For swims, a fact faces a defeasible rule, and
// removing the fact is the single suggestion.
const char* const kMixedTable =
    "3 unresolved conflict(s) found:\n"
    "\n"
    "1. Contested literal: flies\n"
    "\n"
    "   Rules for 'flies':\n"
    "     'r1' [Defeasible]: bird => flies  ([[Flight]]:7)\n"
    "     'r3' [Defeasible]: bird => flies  ([[Flight]]:8)\n"
    "   Rules for '~flies':\n"
    "     'r2' [Defeasible]: bird => ~flies  ([[Flight]]:9)\n"
    "\n"
    "   Existing superiority relations (partial):\n"
    "     r1 > r2\n"
    "\n"
    "   Suggested resolutions:\n"
    "     - Add (prefer r3 r2) to make 'flies' prevail\n"
    "     - Add (prefer r2 r3) to make '~flies' prevail\n"
    "     - Convert 'r2' to a defeater (except) to block without proving ~flies\n"
    "     - Convert 'r1' to a defeater (except) to block without proving flies\n"
    "     - Convert 'r3' to a defeater (except) to block without proving flies\n"
    "\n"
    "2. Contested literal: sings\n"
    "\n"
    "   Rules for 'sings':\n"
    "     'r5' [Defeasible]: bird => sings  ([[Water]]:6)\n"
    "   Rules for '~sings':\n"
    "     'd1' [Defeater]: bird => ~sings  ([[Water]]:7)\n"
    "\n"
    "   No superiority relations between competing rules.\n"
    "\n"
    "   Suggested resolutions:\n"
    "     - Remove defeater 'd1' if '~sings' should no longer block 'sings'\n"
    "     - Add a strict rule (always) for 'sings' to override defeater 'd1'\n"
    "\n"
    "3. Contested literal: swims\n"
    "\n"
    "   Rules for 'swims':\n"
    "     [Fact] swims  ([[Water]]:4)\n"
    "   Rules for '~swims':\n"
    "     'r4' [Defeasible]: bird => ~swims  ([[Water]]:5)\n"
    "\n"
    "   No superiority relations between competing rules.\n"
    "\n"
    "   Suggested resolutions:\n"
    "     - Remove the fact 'swims' if it is no longer applicable\n"
    "\n";

TEST(ReasonConflicts, TableListsUnsettledPairsWithSuggestions) {
  Vault v;
  // The "../" steps from the reason fixtures to their sibling directory. Editing a page there
  // shifts the line numbers expected here.
  copy_reason_fixture(v, "../reason_conflicts/mixed");
  // feathered is settled by its strict rule and is not listed.
  auto t = v.table({"reason", "conflicts", "--suggest"});
  // Finding conflicts is no failure in itself: the status stays 0 unless --fail-on-conflicts is
  // given.
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, kMixedTable);

  // Without --suggest the suggestion blocks are left out.
  auto plain = v.table({"reason", "conflicts"});
  EXPECT_EQ(plain.out.find("Suggested resolutions"), std::string::npos);
  // This text spans the end of entry 2 and the start of entry 3, so it also proves that one blank
  // line is left between entries when the suggestions are gone.
  EXPECT_NE(plain.out.find("   No superiority relations between competing rules.\n\n3. Contested"), std::string::npos)
      << plain.out;
}

TEST(ReasonConflicts, JsonReport) {
  Vault v;
  copy_reason_fixture(v, "../reason_conflicts/mixed");
  auto j = v.json({"reason", "conflicts"});
  EXPECT_EQ(j.status, 0) << j.err;
  json::Value r = parse_json(j.out);
  EXPECT_EQ(member(r, "conflict_count").as_u64(), 3u);
  // The key appears only in a run with --at; SnapshotKeyUnderAt checks the other half.
  EXPECT_EQ(r.find("snapshot"), nullptr);
  const auto& conflicts = member(r, "conflicts").as_array();
  // An ASSERT, because conflicts[0] below would read past the end of a shorter array.
  ASSERT_EQ(conflicts.size(), 3u);
  // The key is still written without --suggest, with an empty array as its value.
  EXPECT_TRUE(member(conflicts[0], "suggestions").as_array().empty());
  // Fact sides: empty label, "Fact", no body.
  EXPECT_NE(
      j.out.find("          \"label\": \"\",\n          \"rule_type\": \"Fact\",\n          \"head\": \"swims\",\n"
                 "          \"body\": [],\n          \"source_page\": \"Water\",\n"
                 "          \"source_file\": \"Water.md\",\n          \"source_line\": 4\n"),
      std::string::npos)
      << j.out;
  // Matching raw text instead of parsed values also fixes the key order and the indentation.
  EXPECT_NE(j.out.find("\"existing_superiorities\": [\n        {\n          \"superior\": \"r1\",\n"
                       "          \"inferior\": \"r2\"\n        }\n      ],\n      \"resolved\": false,"),
            std::string::npos);
  EXPECT_NE(j.out.find("\"conflict_count\": 3,\n  \"diagnostics\": []\n}\n"), std::string::npos);

  auto s = v.json({"reason", "conflicts", "--suggest"});
  // Index 2 is swims, the last entry, whose one suggestion matches the single line the table
  // prints for it.
  EXPECT_EQ(member(member(parse_json(s.out), "conflicts").as_array()[2], "suggestions").as_array().size(), 1u);
}

TEST(ReasonConflicts, FailOnConflictsSetsTheStatusAfterTheReport) {
  Vault mixed;
  copy_reason_fixture(mixed, "../reason_conflicts/mixed");
  auto t = mixed.table({"reason", "conflicts", "--fail-on-conflicts"});
  EXPECT_EQ(t.status, 1);
  // rfind with position 0 matches only at the very start of the text, so this proves the report is
  // still printed in full view before the status 1.
  EXPECT_EQ(t.out.rfind("3 unresolved conflict(s) found:\n", 0), 0u) << t.out;
  EXPECT_EQ(mixed.json({"reason", "conflicts", "--fail-on-conflicts"}).status, 1);

  Vault calm;
  copy_reason_fixture(calm, "../reason_conflicts/calm");
  auto c = calm.table({"reason", "conflicts", "--fail-on-conflicts"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "No unresolved conflicts found in theory.\n");
  // With nothing to list, both the empty array and the zero count are still written.
  EXPECT_EQ(calm.json({"reason", "conflicts"}).out,
            "{\n  \"conflicts\": [],\n  \"conflict_count\": 0,\n  \"diagnostics\": []\n}\n");
}

TEST(ReasonConflicts, SnapshotKeyUnderAt) {
  Vault v;
  copy_reason_fixture(v, "../reason_conflicts/mixed");
  ASSERT_EQ(v.table({"index"}).status, 0);  // takes the first snapshot
  auto j = v.json({"--at", "now", "reason", "conflicts"});
  EXPECT_EQ(j.status, 0) << j.err;
  json::Value r = parse_json(j.out);
  ASSERT_NE(r.find("snapshot"), nullptr) << j.out;
  EXPECT_NE(member(r, "snapshot").find("change_id"), nullptr);
  // Nothing was written between indexing and the query, so the snapshot holds the same three
  // conflicts.
  EXPECT_EQ(member(r, "conflict_count").as_u64(), 3u);
}

TEST(ReasonConflicts, VaultWithoutRuleBlocks) {
  Vault v;
  v.write("Page.md", "# Page\n\nNo rules here.\n");
  auto t = v.table({"reason", "conflicts"});
  // This status 1 comes without --fail-on-conflicts: a vault with no rules at all is an error,
  // unlike the calm vault, which has rules and ends with 0.
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "No TVL blocks found in vault.\n");
  EXPECT_EQ(t.out, "");
  auto j = v.json({"reason", "conflicts"});
  EXPECT_EQ(j.status, 1);
  // The JSON form of the error goes to standard error too, and its message lacks the full stop of
  // the plain form.
  EXPECT_EQ(j.err, "{\n  \"error\": \"No TVL blocks found in vault\",\n  \"code\": 1\n}\n");
}

}  // namespace
}  // namespace skav::testing
