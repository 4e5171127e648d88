// Reading vault files by stored path, and state files that must be plain
// files of bounded size.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/confined.hpp"
#include "base/fs/state_file.hpp"
#include "temp_dir.hpp"

namespace skav::fs {
namespace {

void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A vault beside a directory outside it, with every kind of entry a stored
// path may meet by the time it is read again.
struct Layout {
  TempDir top;
  std::string vault = top / "vault";
  Layout() {
    put(top / "outside/secret.md", "SECRET");
    put(vault + "/notes/a.md", "page a");
    std::filesystem::create_symlink("a.md", vault + "/notes/same.md");
    std::filesystem::create_symlink(top / "outside/secret.md", vault + "/notes/b.md");
    std::filesystem::create_symlink("../../outside/secret.md", vault + "/notes/relative.md");
    std::filesystem::create_directory_symlink(top / "outside", vault + "/linked");
    std::filesystem::create_directory_symlink("notes", vault + "/alias");
    std::filesystem::create_symlink("/dev/zero", vault + "/zero.md");
    std::filesystem::create_directory(vault + "/dir.md");
    ::mkfifo((vault + "/fifo.md").c_str(), 0600);
  }
};

TEST(ConfinedRoot, ReadsOnlyRegularFilesThatResolveInsideTheRoot) {
  Layout l;
  struct Case {
    const char* rel;
    const char* text;   // nullptr: refused
    const char* cause;  // the reason when refused
  };
  const std::vector<Case> cases = {
      {"notes/a.md", "page a", nullptr},
      {"notes/same.md", "page a", nullptr},
      {"alias/a.md", "page a", nullptr},
      {"notes/b.md", nullptr, "it resolves outside the vault"},
      {"notes/relative.md", nullptr, "it resolves outside the vault"},
      {"linked/secret.md", nullptr, "it resolves outside the vault"},
      {"zero.md", nullptr, "not a regular file"},
      {"dir.md", nullptr, "not a regular file"},
      {"fifo.md", nullptr, "not a regular file"},
      {"../outside/secret.md", nullptr, "the path leads outside the vault"},
      {"/etc/passwd", nullptr, "the path leads outside the vault"},
      {"notes/missing.md", nullptr, "No such file or directory (os error 2)"},
  };
  // Through a relative spelling of the root too.
  for (const std::string& root : {l.vault, l.vault + "/./notes/.."}) {
    const ConfinedRoot within(root);
    for (const Case& c : cases) {
      auto text = within.read_text(c.rel);
      if (c.text) {
        ASSERT_TRUE(text) << c.rel << ": " << text.error().report();
        EXPECT_EQ(*text, c.text) << c.rel;
        continue;
      }
      ASSERT_FALSE(text) << c.rel;
      EXPECT_EQ(text.error().message(), "failed to read " + root + "/" + c.rel) << c.rel;
      EXPECT_EQ(text.error().chain().back(), c.cause) << c.rel;
      EXPECT_EQ(text.error().report().find("SECRET"), std::string::npos);
    }
  }
  auto head = ConfinedRoot(l.vault).read_head("notes/b.md", 3);
  EXPECT_FALSE(head);
  EXPECT_EQ(*ConfinedRoot(l.vault).read_head("notes/a.md", 4), "page");
}

// One buffer read into again and again holds each file's bytes alone, and
// nothing after a refusal, whatever it held before.
TEST(ConfinedRoot, ReadingIntoOneBufferGivesEachFileAlone) {
  Layout l;
  const std::string big(200000, 'x');
  put(l.vault + "/big.md", big);
  put(l.vault + "/empty.md", "");
  put(l.vault + "/bad.md", "not \xff UTF-8");
  struct Case {
    const char* rel;
    const std::string* text;  // nullptr: refused
    const char* cause;
  };
  const std::string a = "page a", none;
  const std::vector<Case> cases = {
      {"big.md", &big, nullptr},
      {"notes/a.md", &a, nullptr},
      {"notes/b.md", nullptr, "it resolves outside the vault"},
      {"big.md", &big, nullptr},
      {"empty.md", &none, nullptr},
      {"fifo.md", nullptr, "not a regular file"},
      {"bad.md", nullptr, "stream did not contain valid UTF-8"},
      {"alias/a.md", &a, nullptr},
      {"notes/missing.md", nullptr, "No such file or directory (os error 2)"},
  };
  const ConfinedRoot within(l.vault);
  std::string buffer = "left from before";
  for (const Case& c : cases) {
    const Status done = within.read_text_into(c.rel, buffer);
    if (c.text) {
      ASSERT_TRUE(done) << c.rel << ": " << done.error().report();
      EXPECT_EQ(buffer, *c.text) << c.rel;
      continue;
    }
    ASSERT_FALSE(done) << c.rel;
    EXPECT_EQ(done.error().message(), "failed to read " + l.vault + "/" + c.rel) << c.rel;
    EXPECT_EQ(done.error().chain().back(), c.cause) << c.rel;
    EXPECT_TRUE(buffer.empty()) << c.rel;
  }
}

// The check is made on the file opened: a page swapped for a link after it
// was listed is refused all the same.
TEST(ConfinedRoot, APageSwappedForALinkIsRefused) {
  Layout l;
  const ConfinedRoot within(l.vault);
  ASSERT_TRUE(within.read_text("notes/a.md"));
  std::filesystem::remove(l.vault + "/notes/a.md");
  std::filesystem::create_symlink(l.top / "outside/secret.md", l.vault + "/notes/a.md");
  auto text = within.read_text("notes/a.md");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain().back(), "it resolves outside the vault");
}

TEST(StateFile, OnlyRegularFilesWithinTheLimit) {
  Layout l;
  put(l.vault + "/.skav/index.json", "{}");
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::optional<std::string> text;  // what is read; nothing: refused
    std::string cause;
  };
  const std::vector<Case> cases = {
      {l.vault + "/.skav/index.json", kStateFileLimit, "{}", ""},
      {l.vault + "/.skav/index.json", 2, "{}", ""},
      {l.vault + "/.skav/index.json", 1, std::nullopt, "larger than the limit of 1 bytes"},
      {l.vault + "/zero.md", kStateFileLimit, std::nullopt, "not a regular file"},
      {l.vault + "/fifo.md", kStateFileLimit, std::nullopt, "not a regular file"},
      {l.vault + "/dir.md", kStateFileLimit, std::nullopt, "not a regular file"},
  };
  for (const Case& c : cases) {
    auto bytes = read_state_file(c.path, c.limit);
    if (c.text) {
      ASSERT_TRUE(bytes && *bytes) << c.path;
      EXPECT_EQ(**bytes, *c.text);
      continue;
    }
    ASSERT_FALSE(bytes) << c.path;
    EXPECT_EQ(bytes.error().message(), "failed to read " + c.path);
    EXPECT_EQ(bytes.error().chain().back(), c.cause) << c.path;
  }
  // A missing file is nothing, or an error where it must exist.
  auto missing = read_state_file(l.vault + "/.skav/theory.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(read_existing_state_file(l.vault + "/.skav/theory.json"));
}

}  // namespace
}  // namespace skav::fs
