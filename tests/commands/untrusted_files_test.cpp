// A vault someone else shaped: pages swapped for links out of the vault,
// state files that are FIFOs, devices or directories, damaged caches and
// file names that are not text.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a page of the vault may be turned into after it was indexed.
enum class Swap { LinkOut, LinkOutRelative };

TEST(UntrustedFiles, PagesSwappedForLinksOutOfTheVaultAreNeverRead) {
  for (Swap swap : {Swap::LinkOut, Swap::LinkOutRelative}) {
    Vault outside;
    outside.write("secret.md", "apple TOPSECRET\n");
    Vault v;
    v.write("a.md", "# Apple\n\napple pie [[b]]\n");
    v.write("b.md", "apple tart [[a]]\n");
    ASSERT_EQ(v.table({"index"}).status, 0);

    std::filesystem::remove(v.path("a.md"));
    const std::string target = swap == Swap::LinkOut
                                   ? outside.path("secret.md")
                                   : std::filesystem::relative(outside.path("secret.md"), v.root()).string();
    std::filesystem::create_symlink(target, v.path("a.md"));

    // The index still names a.md; snippets, excerpts and contexts read the
    // working tree and must not follow the link.
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"--no-cache", "search", "apple"},
             {"--at", "HEAD", "blocks", "a"},
             {"--at", "HEAD", "links", "a", "--context", "40"},
             {"--at", "HEAD", "export"}}) {
      auto r = v.json(cmd);
      EXPECT_FALSE(has(r.out, "TOPSECRET")) << cmd.back() << ": " << r.out;
      EXPECT_FALSE(has(r.err, "TOPSECRET")) << cmd.back() << ": " << r.err;
    }
  }
}

// What stands where a cache file should be.
enum class Damage { Truncated, Directory, Fifo, DevZero };

TEST(UntrustedFiles, ADamagedIndexCacheNamesTheFileAndHowToRebuildIt) {
  for (Damage d : {Damage::Truncated, Damage::Directory, Damage::Fifo, Damage::DevZero}) {
    Vault v;
    v.write("a.md", "[[b]]\n");
    v.write("b.md", "text\n");
    ASSERT_EQ(v.table({"index"}).status, 0);
    const std::string cache = v.path(".skav/index.json");
    const std::string full = v.read(".skav/index.json");
    v.remove(".skav/index.json");
    v.remove(".skav/index.summary");
    switch (d) {
      case Damage::Truncated: v.write(".skav/index.json", full.substr(0, full.size() / 2)); break;
      case Damage::Directory: std::filesystem::create_directory(cache); break;
      case Damage::Fifo: ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); break;
      case Damage::DevZero: std::filesystem::create_symlink("/dev/zero", cache); break;
    }
    for (const auto& cmd : std::vector<std::vector<std::string>>{{"export"}, {"index"}, {"stats"}}) {
      auto r = v.table(cmd);
      EXPECT_EQ(r.status, 1) << cmd[0] << " " << int(d) << ": " << r.err;
      EXPECT_TRUE(has(r.err, "the index cache " + cache)) << r.err;
      EXPECT_TRUE(has(r.err, "skav index --no-cache")) << r.err;
    }
    // The hint works: afterwards every command reads the cache again.
    if (d == Damage::Directory) std::filesystem::remove(cache);
    auto rebuilt = v.table({"--no-cache", "index"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    auto listed = v.json({"list"});
    EXPECT_EQ(listed.status, 0) << int(d) << ": " << listed.err;
    EXPECT_TRUE(has(v.read(".skav/index.json"), "\"b.md\""));
  }
}

// Other state files: each is passed over or named in an error, never waited
// on or read without end.
TEST(UntrustedFiles, StateFilesThatAreNotPlainFiles) {
  struct Case {
    const char* file;
    Damage damage;
    std::vector<std::string> command;
    int status;
  };
  const std::vector<Case> cases = {
      {".skav/theory.json", Damage::DevZero, {"reason", "status"}, 0},
      {".skav/theory.json", Damage::Fifo, {"reason", "status"}, 0},
      {".skav/theory.json", Damage::Directory, {"reason", "status"}, 0},
      {".skav/index.summary", Damage::Fifo, {"list"}, 0},
      {".skav/index.summary", Damage::DevZero, {"list"}, 0},
      {".gitignore", Damage::Fifo, {"list"}, 0},
      {".skavignore", Damage::DevZero, {"list"}, 0},
      {".skav/config.toml", Damage::Fifo, {"index"}, 0},
  };
  for (const Case& c : cases) {
    Vault v;
    v.write("a.md", "```tvl\n(given bird)\n```\n");
    ASSERT_EQ(v.table({"index"}).status, 0);
    ASSERT_EQ(v.table({"reason", "status"}).status, 0);
    const std::string path = v.path(c.file);
    std::filesystem::remove_all(path);
    switch (c.damage) {
      case Damage::Directory: std::filesystem::create_directory(path); break;
      case Damage::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Damage::DevZero: std::filesystem::create_symlink("/dev/zero", path); break;
      case Damage::Truncated: break;
    }
    auto r = v.table(c.command);
    EXPECT_EQ(r.status, c.status) << c.file << ": " << r.err;
    if (c.status != 0) EXPECT_TRUE(has(r.err, path)) << r.err;
  }
}

TEST(UntrustedFiles, APageNameThatIsNotTextFailsTheIndexNamingIt) {
  Vault v;
  v.write("good.md", "[[caf]]\n");
  v.write("notes/caf\xe9.md", "text\n");
  auto r = v.table({"index"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "path contains invalid UTF-8 characters: notes/caf\\xE9.md")) << r.err;
  EXPECT_FALSE(v.exists(".skav/index.json"));
  // Other files may be named anything.
  v.remove("notes/caf\xe9.md");
  v.write("img/caf\xe9.png", "png");
  EXPECT_EQ(v.table({"index"}).status, 0);
}

// The file a loader cannot write is named in the verbose warning.
TEST(UntrustedFiles, ACacheThatCannotBeSavedIsNamed) {
  Vault v;
  v.write("a.md", "text\n");
  std::filesystem::create_directories(v.path(".skav/index.json/inside"));
  auto r = v.table({"-v", "--no-cache", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto i = v.table({"-v", "--no-cache", "index"});
  EXPECT_EQ(i.status, 0) << i.err;
  EXPECT_TRUE(has(i.err, "Warning: failed to save cache: " + v.path(".skav/index.json"))) << i.err;
}

}  // namespace
}  // namespace skav::testing
