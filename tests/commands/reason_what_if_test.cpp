// `reason what-if` over a fixture vault: conclusions gained, changed and
// lost under a hypothesis, the goal filter, and the input checks that come
// before the vault is read.
#include <gtest/gtest.h>

#include <string>

#include "commands/fixtures/reason/reason_fixture.hpp"

namespace skav::testing {
namespace {

// Birds.md: the fact bird, r1 bird => flies, r2 penguin => ~flies, r2 over
// r1. Its conclusions are 8 pairs: bird +D +d, flies -D +d, penguin -D -d,
// ~flies -D -d.
class ReasonWhatIf : public ::testing::Test {
 protected:
  void SetUp() override { copy_reason_fixture(v, "../reason_what_if/birds"); }
  Vault v;
};

TEST_F(ReasonWhatIf, TableOfChanges) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"(given (penguin))"},
       "What-if analysis: hypothetically adding:\n  (given (penguin))\n\nChanged conclusions:\n"
       "  flies : was +d , now -d\n  penguin : was -D, -d , now +D, +d\n  ~flies : was -d , now +d\n\nUnchanged: 4\n"},
      // Each hypothetical fact gets a label of its own; the vault's fact
      // bird stays.
      {{"(given (swan))\n(given (goose))\n"},
       "What-if analysis: hypothetically adding:\n  (given (swan))\n(given (goose))\n\nNew conclusions:\n"
       "  +D goose\n  +d goose\n  +D swan\n  +d swan\n\nUnchanged: 8\n"},
      // A rule under a vault label replaces the vault's rule.
      {{"(normally r1 (bird) (sings))"},
       "What-if analysis: hypothetically adding:\n  (normally r1 (bird) (sings))\n\nNew conclusions:\n"
       "  +d sings\n  -D sings\n\nRemoved conclusions:\n  +d flies (no longer derived)\n"
       "  -D flies (no longer derived)\n\nUnchanged: 6\n"},
      // A rule without label is an addition: the label the parser makes up
      // for it (r1) does not take the vault's r1.
      {{"(normally (bird) (sings))"},
       "What-if analysis: hypothetically adding:\n  (normally (bird) (sings))\n\nNew conclusions:\n"
       "  +d sings\n  -D sings\n\nUnchanged: 8\n"},
      {{"(given (penguin))", "--goal", "flies"},
       "What-if analysis: hypothetically adding:\n  (given (penguin))\n\nChanged conclusions:\n"
       "  flies : was +d , now -d\n\nUnchanged: 1\n"},
      {{"(given (penguin))", "--goal", "bird"},
       "What-if analysis: hypothetically adding:\n  (given (penguin))\n\nNo changes to conclusions.\nUnchanged: 2\n"},
      {{"  (given (bird))  "},
       "What-if analysis: hypothetically adding:\n  (given (bird))\n\nNo changes to conclusions.\nUnchanged: 8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"reason", "what-if"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto t = v.table(args);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, c.out);
  }
}

TEST_F(ReasonWhatIf, JsonKeepsTheTextAndStoresNothing) {
  // Outside the vault: a .tvl file inside would be one of its rule files.
  Vault scratch;
  scratch.write("hypothesis.tvl", "  (given (penguin))\n");
  auto j = v.json({"reason", "what-if", "--file", scratch.path("hypothesis.tvl")});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\n  \"hypothetical_tvl\": \"  (given (penguin))\\n\",\n  \"new_conclusions\": [],\n"
            "  \"changed_conclusions\": [\n"
            "    {\n      \"literal\": \"flies\",\n      \"was\": \"+d\",\n      \"now\": \"-d\"\n    },\n"
            "    {\n      \"literal\": \"penguin\",\n      \"was\": \"-D, -d\",\n      \"now\": \"+D, +d\"\n    },\n"
            "    {\n      \"literal\": \"~flies\",\n      \"was\": \"-d\",\n      \"now\": \"+d\"\n    }\n  ],\n"
            "  \"removed_conclusions\": [],\n  \"unchanged_count\": 4,\n  \"diagnostics\": [\n    {\n"
            "      \"level\": \"Warning\",\n      \"message\": \"Body literal 'penguin' in rule 'r2' appears in no "
            "rule head or fact (possible typo)\",\n      \"file\": \"Birds.md\",\n      \"line\": 6,\n"
            "      \"column\": 0\n    }\n  ]\n}\n");
  // The hypothesis reaches neither the pages nor the theory cache.
  EXPECT_EQ(v.read(".skav/theory.json").find("__whatif_fact"), std::string::npos);
  auto again = v.json({"reason", "what-if", "(given (bird))"});
  EXPECT_NE(again.out.find("\"unchanged_count\": 8,"), std::string::npos) << again.out;
}

TEST(ReasonWhatIfInput, CheckedBeforeTheVault) {
  // Outside any vault the input errors still come first.
  const std::string nowhere = "/nonexistent/skav-vault";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"(given (a))", "--file", "h.tvl"}, "Provide either inline TVL or --file, not both"},
      {{}, "Provide inline TVL argument or --file <PATH>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"-d", nowhere, "--format", "table", "reason", "what-if"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto t = run_skav(args);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, c.message + "\n");
    args[3] = "json";
    auto j = run_skav(args);
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(j.err, "{\n  \"error\": \"" + c.message + "\",\n  \"code\": 1\n}\n");
  }

  auto parse = run_skav({"-d", nowhere, "--format", "table", "reason", "what-if", "(given"});
  EXPECT_EQ(parse.status, 1);
  EXPECT_EQ(parse.err.rfind("Hypothetical TVL parse error: TVL parse error at line 1", 0), 0u) << parse.err;
}

TEST_F(ReasonWhatIf, UnreadableFiles) {
  Vault scratch;
  scratch.write("bad.tvl", "\xff\xfe");
  struct Case {
    std::string path;
    std::string cause;
  };
  for (const Case& c : std::vector<Case>{{scratch.path("missing.tvl"), "No such file or directory (os error 2)"},
                                         {scratch.path("bad.tvl"), "stream did not contain valid UTF-8"},
                                         {"/dev/zero", "not a regular file"}}) {
    SCOPED_TRACE(c.path);
    auto t = v.table({"reason", "what-if", "--file", c.path});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "Error: Cannot read file: " + c.path + "\n\nCaused by:\n    " + c.cause + "\n");
  }
}

TEST(ReasonWhatIfVault, WithoutRuleBlocks) {
  Vault v;
  v.write("Page.md", "no rules\n");
  auto t = v.table({"reason", "what-if", "(given (a))"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "No TVL blocks found in vault.\n");
}

}  // namespace
}  // namespace skav::testing
