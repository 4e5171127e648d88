// The vault a command works on without --dir is the nearest folder at or
// above the working folder that holds `.skav`; no command makes `.skav` in a
// folder of an enclosing vault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_skav.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// t3 holds three pages, two of them in garden/, and has been indexed.
void write_garden(const Vault& v) {
  v.write("A.md", "[[Compost]] [[Missing]]\n");
  v.write("garden/B.md", "[[Compost]]\n");
  v.write("garden/Compost.md", "# Compost\nrich soil\n");
  ASSERT_EQ(v.run({"index"}).status, 0);
}

// The page count `stats` gives the whole vault, -1 when it gives none.
int pages_of(const Vault& v) {
  const std::string out = v.json({"stats"}).out;
  const std::size_t at = out.find("\"pages\": ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 9);
}

TEST(WorkingFolder, CommandsInASubFolderWorkOnTheWholeVault) {
  const std::vector<std::vector<std::string>> commands = {
      {"backlinks", "Compost"}, {"links", "A"}, {"check"}, {"stats"}, {"search", "soil"}, {"index"}, {"list"},
  };
  for (const auto& args : commands) {
    Vault v;
    write_garden(v);
    std::vector<std::string> line = {"--json"};
    line.insert(line.end(), args.begin(), args.end());
    const skav::testing::Run r = run_skav(line, {}, v.path("garden"));
    EXPECT_FALSE(v.exists("garden/.skav")) << args.front();
    EXPECT_EQ(pages_of(v), 3) << args.front();
    if (args.front() == "backlinks") {
      EXPECT_EQ(r.status, 0) << r.err;
      // Both pages that link to Compost, the one outside garden/ too.
      EXPECT_NE(r.out.find("\"source\": \"A\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\"source\": \"B\""), std::string::npos) << r.out;
    }
    if (args.front() == "stats") {
      EXPECT_NE(r.out.find("\"pages\": 3"), std::string::npos) << r.out;
    }
  }
}

TEST(WorkingFolder, AFolderOfNoVaultIsItsOwnVault) {
  Vault v;
  v.write("notes/A.md", "a\n");
  EXPECT_EQ(run_skav({"--json", "index"}, {}, v.path("notes")).status, 0);
  EXPECT_TRUE(v.exists("notes/.skav"));
  EXPECT_FALSE(v.exists(".skav"));
}

TEST(WorkingFolder, DirNamingAFolderOfAVaultMakesNoStateThere) {
  Vault v;
  write_garden(v);
  for (const auto& env :
       std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {{"SKAV_DIR", v.path("garden")}}}) {
    std::vector<std::string> line = {"--format", "table", "index"};
    if (env.empty()) line = {"--format", "table", "-d", v.path("garden"), "index"};
    const skav::testing::Run r = run_skav(line, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("it is a folder of the vault at " + v.root()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--dir " + v.root()), std::string::npos) << r.err;
    EXPECT_FALSE(v.exists("garden/.skav"));
  }
  EXPECT_EQ(pages_of(v), 3);
}

TEST(WorkingFolder, ANestedVaultIsWarnedOfWithoutVerbose) {
  Vault v;
  write_garden(v);
  std::filesystem::create_directories(v.path("garden/.skav"));
  const skav::testing::Run r = v.table({"stats"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Warning: skipped garden: it holds a vault of its own (garden/.skav)"), std::string::npos)
      << r.err;
  // Run in the nested vault, the command works on it.
  const skav::testing::Run inner = run_skav({"--json", "stats"}, {}, v.path("garden"));
  EXPECT_NE(inner.out.find("\"pages\": 2"), std::string::npos) << inner.out;
}

}  // namespace
}  // namespace skav::testing
