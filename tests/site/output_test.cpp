#include "site/output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace skav::site {
namespace {

using skav::testing::TempDir;

TEST(OutputPath, SafeAndUnsafeNames) {
  struct Case {
    const char* rel;
    bool safe;
  } cases[] = {
      {"index.html", true},
      {"a/b/index.html", true},
      {"_static/x.js", true},
      {"...md/index.html", true},
      {"", false},
      {"/etc/passwd", false},
      {"../x", false},
      {"a/../x", false},
      {"a/./x", false},
      {"a//x", false},
      {"a/", false},
      {".", false},
      {"a\\..\\x", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_output_path(c.rel), c.safe) << c.rel;
  EXPECT_FALSE(is_safe_output_path(std::string_view("a\0b", 3)));
}

TEST(OutputDir, WritesCreatesFoldersAndSkipsIdenticalBytes) {
  TempDir tmp;
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out) << out.error().report();
  ASSERT_TRUE(out->write("a/b/index.html", "<p>x</p>"));
  EXPECT_EQ(tmp.read("site/a/b/index.html"), "<p>x</p>");
  ASSERT_TRUE(out->write("a/b/index.html", "<p>x</p>"));
  ASSERT_TRUE(out->write("a/b/index.html", "<p>y</p>"));
  EXPECT_EQ(tmp.read("site/a/b/index.html"), "<p>y</p>");
  auto counts = out->counts();
  EXPECT_EQ(counts.files_written, 2u);
  EXPECT_EQ(counts.files_unchanged, 1u);
  EXPECT_EQ(counts.bytes_written, 16u);
  // The files written, in order; the one left alone is not among them.
  ASSERT_TRUE(out->write_produced("index.json", 2, [](const fs::PieceSink& sink) -> Status {
    if (Status s = sink("{"); !s) return s;
    return sink("}");
  }));
  EXPECT_EQ(out->written_paths(), (std::vector<std::string>{"a/b/index.html", "a/b/index.html", "index.json"}));
}

// A file made in pieces is left alone when it holds them already, written
// when any byte differs, and never replaced by a maker that hands over
// other than the size it gave.
TEST(OutputDir, AFileMadeInPiecesIsComparedAndCheckedForItsSize) {
  TempDir tmp;
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write("doc.json", "{\"a\":[1,2]}"));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::uint64_t size;
    bool ok;
    const char* after;
    std::uint64_t unchanged;  // files left alone so far
  } cases[] = {
      {"the same bytes", {"{\"a\"", ":[1,", "2]}"}, 11, true, "{\"a\":[1,2]}", 1},
      {"the last byte differs", {"{\"a\":[1,2]", "]"}, 11, true, "{\"a\":[1,2]]", 1},
      {"fewer bytes than said", {"{}"}, 11, false, "{\"a\":[1,2]]", 1},
      {"more bytes than said", {"{\"a\":[1,2,3,4]}"}, 11, false, "{\"a\":[1,2]]", 1},
  };
  for (const Case& c : cases) {
    const Status s = out->write_produced("doc.json", c.size, [&](const fs::PieceSink& sink) -> Status {
      for (const std::string& p : c.pieces)
        if (Status put = sink(p); !put) return put;
      return {};
    });
    EXPECT_EQ(bool(s), c.ok) << c.name;
    EXPECT_EQ(tmp.read("site/doc.json"), c.after) << c.name;
    EXPECT_EQ(out->counts().files_unchanged, c.unchanged) << c.name;
  }
}

// A file rewritten keeps its mode; one written where nothing was gets the
// usual one (the lookup of a mode to keep is skipped only then).
TEST(OutputDir, ARewrittenFileKeepsItsMode) {
  TempDir tmp;
  const mode_t old = ::umask(022);
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out);
  const auto mode_of = [&](const char* rel) {
    struct stat st {};
    EXPECT_EQ(::stat(tmp.file(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(out->write("a/new.html", "1"));
  EXPECT_EQ(mode_of("site/a/new.html"), 0644u);
  ASSERT_EQ(::chmod(tmp.file("site/a/new.html").c_str(), 0640), 0);
  ASSERT_TRUE(out->write("a/new.html", "2"));
  EXPECT_EQ(mode_of("site/a/new.html"), 0640u);
  EXPECT_EQ(tmp.read("site/a/new.html"), "2");
  ::umask(old);
}

TEST(OutputDir, RefusesTraversalAndLinksOut) {
  TempDir tmp;
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out);
  auto up = out->write("../escaped.html", "x");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind(), ErrorKind::Refused);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("escaped.html")));

  std::filesystem::create_directories(tmp.file("elsewhere"));
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), tmp.file("site/linked").c_str()), 0);
  auto linked = out->write("linked/index.html", "x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::Refused);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("elsewhere/index.html")));
}

// A folder is resolved once; what is later planted in it is still looked at.
TEST(OutputDir, AFolderAlreadyWrittenStillRefusesALinkOut) {
  TempDir tmp;
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write("a/b/first.html", "1"));
  ASSERT_TRUE(out->write("a/b/second.html", "2"));
  ASSERT_TRUE(out->write("top.html", "3"));
  std::filesystem::create_directories(tmp.file("elsewhere"));
  tmp.write("elsewhere/secret.txt", "keep");
  struct Case {
    const char* rel;
    std::string target;
    bool allowed;
  } cases[] = {
      {"a/b/out.png", tmp.file("elsewhere/secret.txt"), false},
      {"out.png", tmp.file("elsewhere/secret.txt"), false},
      {"a/b/in.png", tmp.file("site/a/b/first.html"), true},
      {"a/b/dangling.png", tmp.file("nowhere/at/all"), false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::symlink(c.target.c_str(), tmp.file("site/" + std::string(c.rel)).c_str()), 0) << c.rel;
    auto path = out->path_of(c.rel);
    EXPECT_EQ(bool(path), c.allowed) << c.rel;
    if (!path) {
      EXPECT_EQ(path.error().kind(), ErrorKind::Refused) << c.rel;
    }
  }
  // A folder that became a link out after its first file.
  std::filesystem::remove_all(tmp.file("site/a/b"));
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), tmp.file("site/a/b").c_str()), 0);
  EXPECT_FALSE(out->write("a/b/secret.txt", "overwritten"));
  EXPECT_EQ(tmp.read("elsewhere/secret.txt"), "keep");
  // Folders made with their parents for a file deep down; the upper one
  // then becomes a link out, a folder of the same name waiting there.
  ASSERT_TRUE(out->write("n/m/k/first.html", "1"));
  ASSERT_TRUE(out->write("n/m/k/second.html", "2"));
  std::filesystem::create_directories(tmp.file("elsewhere/m/k"));
  std::filesystem::remove_all(tmp.file("site/n"));
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), tmp.file("site/n").c_str()), 0);
  EXPECT_FALSE(out->write("n/m/k/third.html", "3"));
  EXPECT_FALSE(out->write("n/m/new/fourth.html", "4"));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("elsewhere/m/k/third.html")));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("elsewhere/m/new")));
}

// A temporary file a killed build left goes when a build first writes into
// its folder; the folder is listed once per build, not once per file.
TEST(OutputDir, RemovesWhatAKilledWriteLeftOncePerFolder) {
  TempDir tmp;
  const std::string left = "site/a/.index.html.tmp-1-7";
  const auto plant = [&] {
    tmp.write(left, "half");
    const long when = ::time(nullptr) - 3 * 24 * 60 * 60;  // old enough to be stale whoever pid 1 is
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(tmp.file(left).c_str(), tv), 0);
  };
  plant();
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write("a/index.html", "x"));
  EXPECT_FALSE(std::filesystem::exists(tmp.file(left)));
  plant();
  ASSERT_TRUE(out->write("a/other.html", "y"));
  EXPECT_TRUE(std::filesystem::exists(tmp.file(left)));
  auto next = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->write("a/index.html", "z"));
  EXPECT_FALSE(std::filesystem::exists(tmp.file(left)));
  EXPECT_EQ(tmp.read("site/a/index.html"), "z");
}

}  // namespace
}  // namespace skav::site
