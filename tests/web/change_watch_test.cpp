// The change watch the page views trust in place of looking at their
// files again: every change a look at a file or at a folder on its way
// could tell moves its count, reading does not, and a path it cannot
// follow (a link on the way) is refused.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "web/services/change_watch.hpp"

namespace skav::web {
namespace {

namespace stdfs = std::filesystem;

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

struct Case {
  const char* what;
  std::function<void(const std::string& vault, const std::string& outside)> change;
  bool moves;
};

TEST(ChangeWatch, EveryChangeOnAWatchedPathMovesTheCount) {
  const std::vector<Case> cases = {
      {"the file written", [](auto& v, auto&) { put(v + "/a/b/Page.md", "# Page\n\nnew\n"); }, true},
      {"the file appended to, same second",
       [](auto& v, auto&) { std::ofstream(v + "/a/b/Page.md", std::ios::app) << "x"; }, true},
      {"the file touched", [](auto& v, auto&) { stdfs::last_write_time(v + "/a/b/Page.md", stdfs::file_time_type{}); },
       true},
      {"the file replaced by a rename",
       [](auto& v, auto&) {
         put(v + "/a/b/.Page.md.tmp", "# Page\n\nsaved\n");
         stdfs::rename(v + "/a/b/.Page.md.tmp", v + "/a/b/Page.md");
       },
       true},
      {"the file removed", [](auto& v, auto&) { stdfs::remove(v + "/a/b/Page.md"); }, true},
      {"the file made a link out",
       [](auto& v, auto& o) {
         stdfs::remove(v + "/a/b/Page.md");
         stdfs::create_symlink(o + "/s.md", v + "/a/b/Page.md");
       },
       true},
      {"a folder on the way renamed", [](auto& v, auto&) { stdfs::rename(v + "/a", v + "/z"); }, true},
      {"a folder on the way made a link",
       [](auto& v, auto& o) {
         stdfs::rename(v + "/a", o + "/a");
         stdfs::create_directory_symlink(o + "/a", v + "/a");
       },
       true},
      {"a site marker put in a folder on the way", [](auto& v, auto&) { put(v + "/a/.skav-site", ""); }, true},
      {"a hard link elsewhere written", [](auto&, auto& o) { std::ofstream(o + "/hard.md", std::ios::app) << "x"; },
       true},
      {"the file read",
       [](auto& v, auto&) {
         std::ifstream in(v + "/a/b/Page.md");
         std::string s;
         in >> s;
       },
       false},
      {"another folder's file written", [](auto& v, auto&) { put(v + "/c/Other.md", "# Other\n\nnew\n"); }, false},
  };
  for (const Case& c : cases) {
    skav::testing::TempDir tmp;
    const std::string vault = tmp / "vault", outside = tmp / "outside";
    stdfs::create_directories(vault + "/a/b");
    stdfs::create_directories(vault + "/c");
    stdfs::create_directories(outside);
    put(vault + "/a/b/Page.md", "# Page\n");
    put(vault + "/c/Other.md", "# Other\n");
    put(outside + "/s.md", "# S\n");
    stdfs::create_hard_link(vault + "/a/b/Page.md", outside + "/hard.md");
    ChangeWatch watch(vault);
    ASSERT_TRUE(watch.watch("a/b/Page.md")) << c.what;
    const std::uint64_t before = watch.epoch();
    ASSERT_NE(before, 0u) << c.what;
    EXPECT_EQ(watch.epoch(), before) << c.what;
    c.change(vault, outside);
    if (c.moves) EXPECT_NE(watch.epoch(), before) << c.what;
    else EXPECT_EQ(watch.epoch(), before) << c.what;
  }
}

// A path with a link on it may lead where no watch looks; a missing file
// is watched through its folder, which tells when it comes.
TEST(ChangeWatch, RefusesALinkedPathAndWaitsForAMissingFile) {
  skav::testing::TempDir tmp;
  const std::string vault = tmp / "vault";
  stdfs::create_directories(vault + "/real");
  put(vault + "/real/P.md", "# P\n");
  put(tmp / "s.md", "# S\n");
  stdfs::create_directory_symlink(vault + "/real", vault + "/linked");
  stdfs::create_symlink(tmp / "s.md", vault + "/Leak.md");
  ChangeWatch watch(vault);
  EXPECT_FALSE(watch.watch("linked/P.md"));
  EXPECT_FALSE(watch.watch("Leak.md"));
  ASSERT_TRUE(watch.watch("real/New.md"));
  const std::uint64_t before = watch.epoch();
  put(vault + "/real/New.md", "# New\n");
  EXPECT_NE(watch.epoch(), before);
}

}  // namespace
}  // namespace skav::web
