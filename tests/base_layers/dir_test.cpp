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

void write(const std::string& path, std::size_t bytes) {
  fs::WriteOptions options;
  options.create_parents = true;
  ASSERT_TRUE(fs::write_file_atomic(path, std::string(bytes, 'x'), options)) << path;
}

void link(const std::string& target, const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }

std::uint64_t lstat_size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_size);
}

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

TEST(TreeSize, DirectoriesAreEnteredAndLinksCountThemselves) {
  TempDir dir;
  const std::string tree = dir / "tree";
  write(tree + "/a", 10);
  write(tree + "/sub/b", 20);
  write(tree + "/sub/deeper/c", 30);
  // Outside the tree: a large file and a directory of large files.
  write(dir / "big", 5000);
  write(dir / "outside/huge", 7000);
  link(dir / "big", tree + "/to_file");
  link(dir / "outside", tree + "/sub/to_dir");
  link(tree + "/nowhere", tree + "/dangling");
  const std::uint64_t links = lstat_size(tree + "/to_file") + lstat_size(tree + "/sub/to_dir") +
                              lstat_size(tree + "/dangling");
  EXPECT_EQ(fs::tree_size_bytes(tree), 60 + links);
  EXPECT_EQ(fs::tree_size_bytes(dir / "missing"), 0u);
  EXPECT_EQ(fs::tree_size_bytes(tree + "/a"), 0u);  // not a directory
}

TEST(TreeSize, AnUnlistableDirectoryCountsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  TempDir dir;
  write(dir / "tree/a", 10);
  write(dir / "tree/locked/b", 20);
  ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0), 0);
  EXPECT_EQ(fs::tree_size_bytes(dir / "tree"), 10u);
  ::chmod((dir / "tree/locked").c_str(), 0755);
}

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks) {
  TempDir dir;
  const std::string tree = dir / "tree";
  write(tree + "/a", 1);
  write(tree + "/sub/deeper/b", 1);
  write(dir / "outside/keep", 4);
  write(dir / "keep_file", 4);
  link(dir / "outside", tree + "/sub/to_dir");
  link(dir / "keep_file", tree + "/to_file");
  ASSERT_TRUE(fs::remove_tree(tree));
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(exists(dir / "outside/keep"));
  EXPECT_TRUE(exists(dir / "keep_file"));
}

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
  EXPECT_EQ(removed.error().chain(), std::vector<std::string>{skav::Error::from_errno(ENOENT).message()});
}

}  // namespace
