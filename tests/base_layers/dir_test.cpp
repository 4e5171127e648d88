/*
 * Checks directory listing, tree size and recursive removal against real files, folders and
 * symbolic links made in a fresh temporary directory. The helpers set up and inspect the tree with
 * write_file_atomic and direct system calls, and they look with lstat so that a link is seen as
 * itself. The listing tests compare names, types, order and error codes. The size and removal
 * tests share LinkedTree, whose links lead to large files outside the tree, so a link followed by
 * mistake shows up as a wrong sum or a missing file.
 */
#include "base/fs/dir.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = skav::fs;

// The fatal assertion leaves only this helper, so a test goes on after a failed write with the
// failure recorded. Missing parent directories are made on the way, which lets a test write
// "tree/locked/b" in one call.
void write(const std::string& path, std::size_t bytes) {
  fs::WriteOptions options;
  options.create_parents = true;
  ASSERT_TRUE(fs::write_file_atomic(path, std::string(bytes, 'x'), options)) << path;
}

void link(const std::string& target, const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }

// Fatal assertions need a void function, hence EXPECT here; after a failed lstat the zeroed struct
// gives 0.
std::uint64_t lstat_size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_size);
}

// With lstat a dangling link still exists; stat would report its missing target instead.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ListDir, NamesAndTypesWithoutDotEntries) {
  TempDir dir;
  write(dir / "page.md", 3);
  ASSERT_EQ(::mkdir((dir / "notes").c_str(), 0755), 0);
  link("page.md", dir / "alias.md");
  auto listed = fs::list_dir(dir.path());
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, fs::EntryType>> seen;
  for (const fs::DirEntry& e : *listed) seen.emplace_back(e.name, e.type);
  // A directory is listed in no promised order, so the pairs are sorted by name before they are
  // compared.
  std::sort(seen.begin(), seen.end());
  // File systems that do not say a type leave it Unknown.
  for (auto& [name, type] : seen)
    if (type == fs::EntryType::Unknown) GTEST_SKIP() << "no entry types from this file system";
  const std::vector<std::pair<std::string, fs::EntryType>> want = {
      {"alias.md", fs::EntryType::Symlink},
      {"notes", fs::EntryType::Directory},
      {"page.md", fs::EntryType::Regular},
  };
  EXPECT_EQ(seen, want);
}

// More entries than one read of the system's listing returns.
TEST(ListDir, ALargeFolderIsListedWhole) {
  TempDir dir;
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    // The numbers are not padded, so string order is not counting order: "-10.html" sorts before
    // "-2.html". Both lists are therefore sorted below.
    want.push_back("a-file-name-long-enough-to-fill-the-buffer-" + std::to_string(i) + ".html");
    write(dir / want.back(), 0);
  }
  auto listed = fs::list_dir(dir.path());
  ASSERT_TRUE(listed);
  std::vector<std::string> seen;
  for (const fs::DirEntry& e : *listed) seen.push_back(e.name);
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

TEST(ListDir, BatchesAreTheListingInItsOrder) {
  TempDir dir;
  for (int i = 0; i < 1500; ++i) write(dir / ("a-file-name-long-enough-to-fill-the-buffer-" + std::to_string(i)), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  auto whole = fs::list_dir(dir.path());
  ASSERT_TRUE(whole);
  std::vector<std::string> listed, batched;
  for (const fs::DirEntry& e : *whole) listed.push_back(e.name);
  std::size_t batches = 0;
  auto done = fs::list_dir_batches(dir.path(), [&](std::vector<fs::DirEntry>&& batch) {
    EXPECT_FALSE(batch.empty());
    ++batches;
    for (const fs::DirEntry& e : batch) batched.push_back(e.name);
  });
  ASSERT_TRUE(done);
  // Neither side is sorted: the batches joined together must repeat the order of list_dir, which
  // holds as the directory does not change between the two passes.
  EXPECT_EQ(batched, listed);
  EXPECT_GT(batches, 1u);  // 1,500 long names outgrow one read

  // A directory that cannot be opened gives the error without one call to the callback.
  std::size_t calls = 0;
  auto missing = fs::list_dir_batches(dir / "missing", [&](std::vector<fs::DirEntry>&&) { ++calls; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(calls, 0u);
}

TEST(ListDir, FailuresGiveTheErrno) {
  TempDir dir;
  write(dir / "file", 1);
  const struct {
    std::string path;
    int code;
  } cases[] = {{dir / "missing", ENOENT}, {dir / "file", ENOTDIR}};
  for (const auto& c : cases) {
    auto listed = fs::list_dir(c.path);
    ASSERT_FALSE(listed) << c.path;
    EXPECT_EQ(listed.error().code, c.code) << c.path;
    EXPECT_EQ(listed.error().error().message(), skav::Error::from_errno(c.code).message());
  }
}

// Three files (60 bytes) in a tree with links out of it, to a large file
// and to a directory of large files, and a link that leads nowhere.
struct LinkedTree {
  explicit LinkedTree(const TempDir& dir)
      : root(dir / "tree"), outside_file(dir / "big"), outside_dir(dir / "outside") {
    write(root + "/a", 10);
    write(root + "/sub/b", 20);
    write(root + "/sub/deeper/c", 30);
    write(outside_file, 5000);
    write(outside_dir + "/huge", 7000);
    link(outside_file, root + "/to_file");
    link(outside_dir, root + "/sub/to_dir");
    link(root + "/nowhere", root + "/dangling");
  }
  // The size of a symbolic link is the length of the target path it stores, which varies with the
  // temporary directory's name, so it is measured and not written as a constant.
  std::uint64_t link_bytes() const {
    return lstat_size(root + "/to_file") + lstat_size(root + "/sub/to_dir") + lstat_size(root + "/dangling");
  }
  std::string root, outside_file, outside_dir;
};

TEST(TreeSize, DirectoriesAreEnteredAndLinksCountThemselves) {
  TempDir dir;
  const LinkedTree tree(dir);
  // The files give 10 + 20 + 30 = 60. Following to_file would add 5000 and following to_dir 7000,
  // and the directories' own sizes are not part of the sum.
  EXPECT_EQ(fs::tree_size_bytes(tree.root), 60 + tree.link_bytes());
  EXPECT_EQ(fs::tree_size_bytes(dir / "missing"), 0u);
  EXPECT_EQ(fs::tree_size_bytes(tree.root + "/a"), 0u);  // not a directory
}

TEST(TreeSize, AnUnlistableDirectoryCountsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  TempDir dir;
  write(dir / "tree/a", 10);
  write(dir / "tree/locked/b", 20);
  ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0), 0);
  // The 20 bytes of locked/b are left out while the 10 of a still count. This is an EXPECT so that
  // a wrong sum still reaches the chmod below, which makes the directory listable again.
  EXPECT_EQ(fs::tree_size_bytes(dir / "tree"), 10u);
  ::chmod((dir / "tree/locked").c_str(), 0755);
}

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks) {
  TempDir dir;
  const LinkedTree tree(dir);
  ASSERT_TRUE(fs::remove_tree(tree.root));
  EXPECT_FALSE(exists(tree.root));
  EXPECT_TRUE(exists(tree.outside_file));
  EXPECT_TRUE(exists(tree.outside_dir + "/huge"));
}

// Here the link is the very path handed to remove_tree, not an entry met further down.
TEST(RemoveTree, ALinkToADirectoryIsRemovedAsItself) {
  TempDir dir;
  write(dir / "target/keep", 1);
  link(dir / "target", dir / "link");
  ASSERT_TRUE(fs::remove_tree(dir / "link"));
  EXPECT_FALSE(exists(dir / "link"));
  EXPECT_TRUE(exists(dir / "target/keep"));
}

TEST(RemoveTree, FailureIsTheSystemsReasonAlone) {
  TempDir dir;
  auto removed = fs::remove_tree(dir / "missing");
  ASSERT_FALSE(removed);
  // The chain has a single message, so the error does not name the path.
  EXPECT_EQ(removed.error().chain(), std::vector<std::string>{skav::Error::from_errno(ENOENT).message()});
}

}  // namespace
