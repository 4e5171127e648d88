// The git tree listing: Markdown names only, and no way to slip an option
// in through a ref.
#include <gtest/gtest.h>

#include "cap/git_tree.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace skav::cap {
namespace {

using testing::git;

// Commits a small tree into a temporary git repository and asks git_ls_tree_names for a good ref,
// an unknown one and one shaped like an option.
TEST(CapGitTree, ListsMarkdownNamesAndRefusesOptionRefs) {
  testing::TempDir t;
  t.write("a.md", "a");
  t.write("notes.txt", "n");
  t.write("sub/c.md", "c");
  t.write("sub/D.MD", "d");
  git(t.path(), {"init", "-q"});
  git(t.path(), {"add", "."});
  git(t.path(), {"commit", "-q", "-m", "one"});
  auto names = git_ls_tree_names(t.path(), "HEAD");
  ASSERT_TRUE(names) << names.error().report();
  // The listing walks into sub/ and gives paths relative to the root. sub/D.MD is missing because
  // the suffix match is case-sensitive.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.md", "sub/c.md"}));

  auto missing = git_ls_tree_names(t.path(), "no-such-ref");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "git ls-tree failed for ref no-such-ref");

  const std::string planted = t.file("planted");
  auto option = git_ls_tree_names(t.path(), "--output=" + planted);
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message(), "refusing git ref \"--output=" + planted + "\": a ref may not begin with \"-\"");
  // The message alone does not show that the option had no effect, so the file it names is looked
  // for as well.
  EXPECT_FALSE(std::filesystem::exists(planted));
}

}  // namespace
}  // namespace skav::cap
