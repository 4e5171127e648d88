// The change service: one call after a write reloads, indexes, commits and
// snapshots; a vault made a git repository after the handle was made gets
// its commits from the next change on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/git.hpp"
#include "support/temp_dir.hpp"
#include "vault/change.hpp"

namespace skav::vault {
namespace {

using testing::git;

TEST(ChangeService, AVaultMadeARepositoryLaterGetsItsCommits) {
  testing::TempDir dir;
  std::ofstream(dir / "Page.md") << "# Page\n\none\n";
  GitHandle handle(dir.path());
  EXPECT_FALSE(handle.present());
  ChangeRequest change{.root = dir.path(), .pages = {{dir / "Page.md", "Ada", "ada", "edit: Page.md"}}};
  change.git = &handle;
  auto first = apply_change(change);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_TRUE(first->failures.empty());
  EXPECT_FALSE(first->commits.at(0)) << "no repository yet: nothing to commit, and no failure";
  EXPECT_TRUE(first->snapshot);
  ASSERT_TRUE(first->vault);
  EXPECT_EQ(first->vault->files.size(), 1u);

  git(dir.path(), {"init", "-q"});
  std::ofstream(dir / "Page.md") << "# Page\n\ntwo\n";
  auto second = apply_change(change);
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_TRUE(second->failures.empty());
  ASSERT_TRUE(second->commits.at(0));
  EXPECT_EQ(git(dir.path(), {"log", "-1", "--format=%an|%s"}), "Ada|edit: Page.md\n");
  EXPECT_TRUE(second->snapshot);
}

TEST(ChangeService, NothingRunsWhenTheCallerStopsAtTheLoad) {
  testing::TempDir dir;
  std::ofstream(dir / "Page.md") << "# Page\n";
  ChangeRequest change{.root = dir.path()};
  change.on_loaded = [](const std::shared_ptr<const LoadedVault>&) { return false; };
  auto r = apply_change(change);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->snapshot);
}

}  // namespace
}  // namespace skav::vault
