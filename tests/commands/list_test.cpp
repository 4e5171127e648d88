/*
 * Runs list over small vaults written file by file and compares its output, exit status and
 * warnings with exact expected text. Each test creates its own vault, so no page or cache carries
 * over from one to the next. The cases go from ordering and empty vaults to pages whose rule
 * blocks draw warnings or whose bytes cannot be read. The last two tests use no vault but point
 * the program at a directory that does not exist, the final one with other commands.
 */
#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// The order follows the page name, not the path: by path, notes/alpha2.md would come after
// beta.md. The page name is the file name without folder or extension.
TEST(List, SortsCaseInsensitivelyInBothModes) {
  Vault v;
  v.write("beta.md", "b\n");
  v.write("Alpha.md", "a\n");
  v.write("notes/alpha2.md", "c\n");
  auto t = v.table({"list"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "+--------+-----------------+\n"
            "| Page   | Path            |\n"
            "+========+=================+\n"
            "| Alpha  | Alpha.md        |\n"
            "|--------+-----------------|\n"
            "| alpha2 | notes/alpha2.md |\n"
            "|--------+-----------------|\n"
            "| beta   | beta.md         |\n"
            "+--------+-----------------+\n");
  auto j = v.json({"list"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out,
            "{\n  \"pages\": [\n    {\n      \"page\": \"Alpha\",\n      \"path\": \"Alpha.md\"\n    },\n"
            "    {\n      \"page\": \"alpha2\",\n      \"path\": \"notes/alpha2.md\"\n    },\n"
            "    {\n      \"page\": \"beta\",\n      \"path\": \"beta.md\"\n    }\n  ],\n  \"total\": 3\n}\n");
  // list keeps no cache.
  EXPECT_FALSE(v.exists(".skav/index.json"));
}

TEST(List, EmptyVaultAndAtWithoutHistory) {
  Vault v;
  EXPECT_EQ(v.table({"list"}).out, "No pages found.\n");
  EXPECT_EQ(v.json({"list"}).out, "{\n  \"pages\": [],\n  \"total\": 0\n}\n");
  // --at lists a snapshot's pages; without history there is none to list.
  auto at = v.table({"--at", "yesterday", "list"});
  EXPECT_EQ(at.status, 1);
  EXPECT_EQ(at.out, "");
  // Only the first line of the error is fixed here; the cause below it is left open.
  EXPECT_EQ(at.err.rfind("Error: opening jj workspace for --at query\n", 0), 0u) << at.err;
}

// list reads but does not parse pages without fenced code, nor those whose
// rule blocks could not draw a warning; the warnings
// of rule blocks and the failure on text that is not UTF-8 stay as a full
// parse gives them.
TEST(List, KeepsRuleBlockWarningsAndReadFailures) {
  struct Case {
    const char* what;
    const char* text;
    int status;
    const char* err;
  } cases[] = {
      {"plain page", "plain ~~ text `` with ticks\n", 0, ""},
      {"backtick fence", "a\n```tvl\n(given scope \"me\" \"*\")\n```\n", 0,
       "warning: stripped global predicate from p.md (page \"p\") line 3: (given scope \"me\" \"*\") (global "
       "predicates are set via profile/runtime only)\n"},
      {"tilde fence", "~~~tvl\n(given scope \"me\" \"*\")\n~~~\n", 0,
       "warning: stripped global predicate from p.md (page \"p\") line 2: (given scope \"me\" \"*\") (global "
       "predicates are set via profile/runtime only)\n"},
      {"rules that cannot draw a warning", "a\n```tvl\n(normally r1 (bird ?x) (flies ?x))\n```\n", 0, ""},
      {"a global predicate spelt with an escape", "a\n```tvl\n(given (\"adm\\in\" \"me\"))\n```\n", 0,
       "warning: stripped global predicate from p.md (page \"p\") line 3: (given (\"adm\\in\" \"me\")) (global "
       "predicates are set via profile/runtime only)\n"},
      {"a grant to another page", "a\n```tvl\n(normally r (x) (can-edit \"u\" \"Other\"))\n```\n", 0,
       "warning: rejected page TVL block from p.md (page \"p\"): cross-page access conclusions targeting "
       "[\"Other\"] \u2014 page-level TVL may only affect its own page\n"},
      {"not UTF-8", "bad \xff\n", 1, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vault v;
    v.write("p.md", c.text);
    // Warnings go to stderr, so the JSON on stdout still lists the page whose rule was stripped or
    // rejected.
    auto r = v.json({"list"});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_NE(r.out.find("\"path\": \"p.md\""), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST(List, MissingVaultDirectory) {
  // Both modes must give the same plain text error and leave stdout empty.
  for (const bool json : {false, true}) {
    auto r = run_skav({json ? "--json" : "--format=table", "-d", "/nonexistent/vault", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: Cannot resolve vault directory: /nonexistent/vault\n\nCaused by:\n"
              "    No such file or directory (os error 2)\n");
  }
}

TEST(Loader, MissingVaultDirectoryForLoadedCommands) {
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"index"}, {"similar", "x"}, {"links", "x"}, {"export"}, {"stats"}, {"path", "a", "b"}}) {
    auto args = cmd;
    // The directory option goes in front of the subcommand, which is why cmd is copied first;
    // cmd[0] still names the command in a failure message.
    args.insert(args.begin(), {"-d", "/nonexistent/vault"});
    auto r = run_skav(args);
    EXPECT_EQ(r.status, 1) << cmd[0];
    EXPECT_EQ(r.err.rfind("Error: Cannot resolve vault directory: /nonexistent/vault\n", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace skav::testing
