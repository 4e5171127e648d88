// The global `--at` on every command: a report answers from the snapshot
// the expression names (by change id, by `HEAD~1`, by a date), fails as
// the loader does on an expression that names none or where there is no
// history; every other command refuses the option with a usage error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "snapshot_vault.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

using Args = std::vector<std::string>;

// S1: A -> B -> C.  S2 (today): A -> C as well, New -> A, a dead link, a
// rule block and a word only New holds.
class AtVault : public SnapshotVault {
 protected:
  void SetUp() override {
    v.write("A.md", "[[B]]\n");
    v.write("B.md", "[[C]]\n");
    v.write("C.md", "plain\n");
    index();
    v.write("A.md", "[[C]] [[B]]\n");
    v.write("New.md", "[[A]] fresh words [[Nowhere]]\n\n```tvl\n(given (plant basil))\n```\n");
    index();
    auto t = json({"history", "timeline"});
    ASSERT_EQ(t.status, 0) << t.err;
    auto doc = json::from_text<json::Value>(t.out);
    ASSERT_TRUE(doc.has_value());
    const auto& snaps = member(*doc, "snapshots").as_array();
    ASSERT_EQ(snaps.size(), 2u);  // newest first
    first_id = member(snaps[1], "change_id").as_string();
    first_time = member(snaps[1], "timestamp").as_string();
  }
  std::string first_id, first_time;
};

struct Report {
  Args args;
  std::string past, today;  // a piece only the S1 answer holds, one only today's
  int past_status = 0;
};

const std::vector<Report>& reports() {
  static const std::vector<Report> rows = {
      {{"index"}, "\"files_scanned\": 3", "\"files_scanned\": 4"},
      {{"list"}, "\"total\": 3", "\"total\": 4"},
      {{"stats"}, "\"pages\": 3,", "\"pages\": 4,"},
      {{"export"}, "\"page\": \"C\"", "\"page\": \"New\""},
      {{"links", "A"}, "\"target\": \"B\"", "\"target\": \"C\""},
      {{"backlinks", "A"}, "\"backlinks\": []", "\"source\": \"New\""},
      {{"check"}, "\"dead_links\": []", "\"target\": \"Nowhere\"", 1},
      {{"similar", "Nes"}, "\"page\": \"A\"", "\"page\": \"New\""},
      {{"search", "fresh"}, "\"total_matches\": 0", "\"total_matches\": 1", 1},
      {{"path", "A", "C"}, "\"hops\": 2", "\"hops\": 1"},
      {{"blocks", "A"}, "\"text\": \"[[B]]\"", "\"text\": \"[[C]] [[B]]\""},
      {{"reason", "status"}, "No TVL blocks found in vault", "\"facts\": 1", 1},
      {{"diff"}, "\"pages_added\": []", "\"New\""},
  };
  return rows;
}

TEST_F(AtVault, EveryReportAnswersFromTheStateItNames) {
  for (const Report& r : reports()) {
    const std::string what = r.args.front() + (r.args.size() > 1 ? " " + r.args[1] : "");
    Args today_args = r.args;
    const Out today = json(today_args);
    EXPECT_NE((today.out + today.err).find(r.today), std::string::npos) << what << "\n" << today.out << today.err;
    for (const std::string& expr : {first_id, std::string("HEAD~1"), first_time}) {
      Args a = r.args;
      a.insert(a.begin(), {"--at", expr});
      const Out past = json(a);
      const std::string both = past.out + past.err;
      EXPECT_EQ(past.status, r.past_status) << what << " at " << expr << "\n" << both;
      EXPECT_NE(both.find(r.past), std::string::npos) << what << " at " << expr << "\n" << both;
      EXPECT_EQ(both.find(r.today), std::string::npos) << what << " at " << expr << "\n" << both;
    }
    // The verbose lines tell which snapshot answered.
    Args verbose = r.args;
    verbose.insert(verbose.begin(), {"-v", "--at", "HEAD~1"});
    EXPECT_NE(json(verbose).err.find("[skav] at: resolved HEAD~1"), std::string::npos) << what;
  }
}

TEST_F(AtVault, AnExpressionThatNamesNoSnapshotFailsEveryReport) {
  for (const Report& r : reports()) {
    Args a = r.args;
    a.insert(a.begin(), {"--at", "not a time"});
    const Out out = table(a);
    EXPECT_EQ(out.status, 1) << r.args.front();
    EXPECT_EQ(out.out, "") << r.args.front();
    EXPECT_EQ(out.err,
              "Error: resolving --at expression not a time\n\nCaused by:\n    SNAPSHOT_NOT_FOUND: no snapshot matching "
              "ref not a time\n")
        << r.args.front();
  }
}

TEST(AtWithoutHistory, EveryReportFailsAndNoneAnswersForToday) {
  Vault v;
  v.write("A.md", "[[B]]\n");
  v.write("B.md", "[[C]]\n");
  v.write("C.md", "plain\n");
  for (const Report& r : reports()) {
    for (const std::string expr : {"HEAD~1", "not a time"}) {
      Args a = r.args;
      a.insert(a.begin(), {"--format", "table", "--at", expr});
      const skav::testing::Run out = v.run(a);
      EXPECT_EQ(out.status, 1) << r.args.front() << " " << expr;
      EXPECT_EQ(out.out, "") << r.args.front() << " " << expr;
      EXPECT_EQ(out.err.rfind("Error: opening jj workspace for --at query\n\nCaused by:\n", 0), 0u)
          << r.args.front() << " " << expr << "\n"
          << out.err;
    }
  }
  EXPECT_FALSE(v.exists(".skav/jj"));
}

// The commands that work on the vault as it is now (or on no vault at all)
// refuse the option, whatever it says and whether or not there is history.
TEST_F(AtVault, EveryOtherCommandRefusesTheOption) {
  const std::vector<Args> others = {
      {"serve", "--port", "0"},
      {"watch"},
      {"build"},
      {"view", "A"},
      {"mcp"},
      {"theme", "list"},
      {"hook", "list"},
      {"hook", "dry-run", "pre-build"},
      {"ecosystem", "check"},
      {"history", "timeline"},
      {"invite", "--as", "ann", "--role", "reader"},
      {"cap", "list"},
      {"ast", "sample", v.path("A.md")},
      {"derive-ssh-key", "--mnemonic", "abandon"},
      {"delegate"},
  };
  for (const Args& c : others) {
    for (const std::string& expr : {first_id, std::string("HEAD~1"), first_time, std::string("not a time")}) {
      Args a = c;
      a.insert(a.begin(), {"--at", expr});
      const Out out = table(a);
      EXPECT_EQ(out.status, 2) << c.front() << " " << expr << "\n" << out.err;
      EXPECT_EQ(out.out, "") << c.front();
      EXPECT_NE(out.err.find("--at is not supported"), std::string::npos) << c.front() << "\n" << out.err;
    }
  }
  // Without history the answer is the same refusal.
  Vault bare;
  bare.write("A.md", "plain\n");
  const skav::testing::Run r = bare.run({"--at", "HEAD~1", "theme", "list"});
  EXPECT_EQ(r.status, 2) << r.err;
  // The generators never read a vault and let it pass.
  EXPECT_EQ(table({"--at", "not a time", "completions", "bash"}).status, 0);
  EXPECT_EQ(table({"--at", "not a time", "man"}).status, 0);
}

}  // namespace
}  // namespace skav::testing
