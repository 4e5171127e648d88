// A vault someone else shaped: pages swapped for links out of the vault,
// state files that are FIFOs, devices or directories, damaged caches and
// file names that are not text.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

bool untrusted_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
    for (const auto& cmd : std::vector<std::vector<std::string>>{{"--no-cache", "search", "apple"},
                                                                 {"--at", "HEAD", "blocks", "a"},
                                                                 {"--at", "HEAD", "links", "a", "--context", "40"},
                                                                 {"--at", "HEAD", "export"}}) {
      auto r = v.json(cmd);
      EXPECT_FALSE(untrusted_has(r.out, "TOPSECRET")) << cmd.back() << ": " << r.out;
      EXPECT_FALSE(untrusted_has(r.err, "TOPSECRET")) << cmd.back() << ": " << r.err;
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
      EXPECT_TRUE(untrusted_has(r.err, "the index cache " + cache)) << r.err;
      EXPECT_TRUE(untrusted_has(r.err, "skav index --no-cache")) << r.err;
    }
    // The hint works: afterwards every command reads the cache again.
    if (d == Damage::Directory) std::filesystem::remove(cache);
    auto rebuilt = v.table({"--no-cache", "index"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    auto listed = v.json({"list"});
    EXPECT_EQ(listed.status, 0) << int(d) << ": " << listed.err;
    EXPECT_TRUE(untrusted_has(v.read(".skav/index.json"), "\"b.md\""));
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
      {".skav/theory.reuse", Damage::DevZero, {"reason", "status"}, 0},
      {".skav/theory.reuse", Damage::Fifo, {"reason", "status"}, 0},
      {".skav/theory.reuse", Damage::Directory, {"reason", "status"}, 0},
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
    if (c.status != 0) {
      EXPECT_TRUE(untrusted_has(r.err, path)) << r.err;
    }
  }
}

// The files that libraries open for us (the search index's tables, the
// snapshot store's config) and the history's digests, each replaced by
// what a hostile or broken disk leaves: every command that reads it ends,
// rebuilding what is only a cache or naming the damaged store.
TEST(UntrustedFiles, HostileStateFilesNeitherHangNorStop) {
  enum class State { Fifo, Directory, Sparse3G, Truncated, Garbled };
  const State states[] = {State::Fifo, State::Directory, State::Sparse3G, State::Truncated, State::Garbled};
  auto state_name = [](State s) {
    switch (s) {
      case State::Fifo: return "FIFO";
      case State::Directory: return "directory";
      case State::Sparse3G: return "3 GB sparse";
      case State::Truncated: return "truncated";
      case State::Garbled: return "garbled";
    }
    return "?";
  };
  struct Target {
    std::string file;  // "*.digest": the first such file of .skav/history
    std::vector<std::vector<std::string>> commands;
    bool store;  // in the snapshot store: its failures name it
  };
  const std::vector<Target> targets = {
      {".skav/search/postlist.glass", {{"search", "apple"}, {"index"}, {"build", "--out-dir", "site"}}, false},
      {".skav/search/iamglass", {{"search", "apple"}, {"index"}}, false},
      {".skav/jj/config", {{"index"}, {"history", "timeline"}, {"stats"}, {"build", "--out-dir", "site"}}, true},
      {".skav/jj/HEAD", {{"index"}, {"history", "timeline"}}, true},
      {"*.digest", {{"index"}, {"history", "timeline"}}, false},
  };
  // Ended by the harness, not timed by the test: a hang shows as the
  // status of timeout(1).
  const std::vector<std::string> within_10s = {"timeout", "-k", "5", "10"};
  for (const Target& t : targets) {
    for (State st : states) {
      Vault v;
      v.write("a.md", "# Apple\n\napple pie [[b]]\n");
      v.write("b.md", "apple tart [[a]]\n");
      ASSERT_EQ(v.table({"index"}).status, 0);
      v.write("b.md", "apple tart, again [[a]]\n");
      ASSERT_EQ(v.table({"index"}).status, 0);
      ASSERT_EQ(v.table({"search", "apple"}).status, 0);
      std::string rel = t.file;
      if (rel == "*.digest") {
        rel.clear();
        for (const auto& e : std::filesystem::directory_iterator(v.path(".skav/history")))
          if (e.path().extension() == ".digest") rel = ".skav/history/" + e.path().filename().string();
        ASSERT_FALSE(rel.empty()) << "no digest in .skav/history";
      }
      const std::string path = v.path(rel);
      const std::string was = v.read(rel);
      ASSERT_FALSE(was.empty()) << rel;
      std::filesystem::remove_all(path);
      switch (st) {
        case State::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case State::Directory: std::filesystem::create_directory(path); break;
        case State::Sparse3G:
          v.write(rel, was);
          std::filesystem::resize_file(path, std::uintmax_t{3} << 30);
          break;
        case State::Truncated: v.write(rel, was.substr(0, was.size() / 2)); break;
        case State::Garbled: {
          std::string junk = was;
          for (std::size_t i = 0; i < junk.size(); i += 3) junk[i] = static_cast<char>(junk[i] ^ 0x5a);
          v.write(rel, junk);
          break;
        }
      }
      for (const auto& command : t.commands) {
        std::vector<std::string> args = {"-d", v.root(), "--format", "table"};
        args.insert(args.end(), command.begin(), command.end());
        const auto r = run_skav(args, {}, v.root(), within_10s);
        const std::string label = rel + " as " + state_name(st) + ", " + command.front();
        ASSERT_NE(r.status, 124) << label << ": did not end";
        ASSERT_NE(r.status, 137) << label << ": did not end";
        if (t.store) {
          if (r.status != 0) {
            EXPECT_TRUE(untrusted_has(r.err, v.path(".skav/jj"))) << label << ": " << r.err;
          }
        } else if (command.front() == "search" && r.status != 0) {
          // Searching never rebuilds a damaged index; it says how to.
          EXPECT_TRUE(untrusted_has(r.err, "run `skav index` to rebuild it")) << label << ": " << r.err;
        } else {
          EXPECT_EQ(r.status, 0) << label << ": " << r.err;
        }
        EXPECT_FALSE(untrusted_has(r.err, "AddressSanitizer")) << label;
      }
    }
  }
}

// A page whose name is not UTF-8 cannot be named by any record: each command
// passes it over with one warning naming it (bytes escaped), `check` lists
// it, and the rest of the vault works.
TEST(UntrustedFiles, APageNameThatIsNotTextIsSkippedWithOneWarning) {
  Vault v;
  v.write("good.md", "[[other]]\n");
  v.write("other.md", "[[good]]\n");
  v.write("notes/caf\xe9.md", "text\n");
  v.write("img/caf\xe9.png", "png");  // other files may be named anything
  const std::string warning = "Warning: skipped notes/caf\\xE9.md: its name is not valid UTF-8\n";
  const std::vector<std::vector<std::string>> commands = {{"index"}, {"list"},  {"--no-cache", "list"},
                                                          {"check"}, {"stats"}, {"build", "--out-dir", v.path("site")}};
  for (const auto& cmd : commands) {
    auto r = v.table(cmd);
    EXPECT_EQ(r.status, 0) << cmd.back() << ": " << r.err;
    const std::size_t at = r.err.find(warning);
    EXPECT_NE(at, std::string::npos) << cmd.back() << ": " << r.err;
    if (at != std::string::npos) {
      EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "warned twice";
    }
    if (cmd.front() == "check") {
      EXPECT_TRUE(untrusted_has(r.out, "notes/caf\\xE9.md")) << r.out;
      EXPECT_TRUE(untrusted_has(r.out, "the file name is not valid UTF-8, so the file is skipped")) << r.out;
    }
  }
  const std::string cache = v.read(".skav/index.json");
  EXPECT_TRUE(untrusted_has(cache, "\"good.md\"")) << cache;
  EXPECT_FALSE(untrusted_has(cache, "caf")) << cache;
  EXPECT_TRUE(v.exists("site/good/index.html"));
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
  EXPECT_TRUE(untrusted_has(i.err, "Warning: failed to save cache: " + v.path(".skav/index.json"))) << i.err;
}

}  // namespace
}  // namespace skav::testing
