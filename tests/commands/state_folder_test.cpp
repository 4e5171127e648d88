// The `.skav` folder skav makes in a vault keeps itself out of the user's
// git: whichever command makes it, `git status` lists none of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/git.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

TEST(StateFolder, NoCommandPutsItIntoTheUsersGit) {
  const std::vector<std::vector<std::string>> first_commands = {
      {"index"},
      {"stats"},
      {"links", "A"},
      {"check"},
      {"search", "plain"},
      {"export"},
      {"theme", "export", "default"},
      {"hook", "new", "transform", "demo"},
  };
  for (const auto& args : first_commands) {
    Vault v;
    git(v.root(), {"init", "-q"});
    v.write("A.md", "[[B]]\n");
    v.write("B.md", "plain\n");
    const skav::testing::Run r = v.table(args);
    EXPECT_NE(r.status, 2) << args.front() << r.err;
    ASSERT_TRUE(v.exists(".skav")) << args.front();
    EXPECT_EQ(v.read(".skav/.gitignore"), "*\n") << args.front();
    const std::string status = git(v.root(), {"status", "--porcelain", "--untracked-files=all"});
    EXPECT_EQ(status.find(".skav"), std::string::npos) << args.front() << "\n" << status;
    EXPECT_NE(status.find("A.md"), std::string::npos) << status;
    EXPECT_EQ(git(v.root(), {"add", "-A", "-n"}).find(".skav"), std::string::npos) << args.front();
  }
}

// A vault's own `.skav` folder is left as the user keeps it.
TEST(StateFolder, AnExistingFolderIsLeftAlone) {
  Vault v;
  v.write("A.md", "plain\n");
  v.write(".skav/config.toml", "");
  ASSERT_EQ(v.table({"index"}).status, 0);
  EXPECT_FALSE(v.exists(".skav/.gitignore"));
}

}  // namespace
}  // namespace skav::testing
