// The loader's use of the index cache, seen through `index -v`.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// The loader figures that `index -v` prints.
struct Figures {
  std::string hashed, mtime_hit, touch_hit, t1_miss, t2_miss;
};

std::string line_value(const std::string& err, const std::string& label) {
  const auto at = err.find(label + ": ");
  if (at == std::string::npos) return "?";
  const auto start = at + label.size() + 2;
  return err.substr(start, err.find('\n', start) - start);
}

Figures figures(const Run& r) {
  return {line_value(r.err, "files hashed"), line_value(r.err, "files skipped (mtime hit)"),
          line_value(r.err, "files with content-hash match (touch hit)"), line_value(r.err, "tier1_misses"),
          line_value(r.err, "tier2_misses")};
}

long mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

// Rule files carry no Merkle summary, so whether they are rescanned depends
// on their modification time alone.
void rule_vault(const Vault& v) {
  v.write("rules/a.tvl", "(given bird)\n");
  v.write("rules/b.tvl", "(given fish)\n");
  v.set_mtime("rules/a.tvl", 1700000000);
  v.set_mtime("rules/b.tvl", 1700000000);
}

TEST(Cache, SecondRunRescansNothingUnchanged) {
  Vault v;
  rule_vault(v);
  auto first = v.table({"-v", "index"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto f1 = figures(first);
  EXPECT_EQ(f1.hashed, "2");
  EXPECT_EQ(f1.mtime_hit, "0");
  EXPECT_EQ(f1.t1_miss, "0");
  ASSERT_TRUE(v.exists(".skav/index.json"));

  auto second = v.table({"-v", "index"});
  auto f2 = figures(second);
  EXPECT_EQ(f2.hashed, "0");
  EXPECT_EQ(f2.mtime_hit, "2");
  EXPECT_EQ(f2.touch_hit, "0");
  // -v and -vv print the same lines.
  auto vv = v.table({"-vv", "index"});
  EXPECT_EQ(figures(vv).mtime_hit, "2");
}

TEST(Cache, UnchangedVaultDoesNotRewriteTheCache) {
  Vault v;
  rule_vault(v);
  ASSERT_EQ(v.table({"index"}).status, 0);
  v.set_mtime(".skav/index.json", 1600000000);
  const long before = mtime_of(v.path(".skav/index.json"));
  ASSERT_EQ(v.table({"index"}).status, 0);
  EXPECT_EQ(mtime_of(v.path(".skav/index.json")), before);
}

TEST(Cache, ChangedAddedDeletedAndRenamedFiles) {
  Vault v;
  rule_vault(v);
  ASSERT_EQ(v.table({"index"}).status, 0);

  // A rule file with a new time is rescanned even with the same bytes.
  v.set_mtime("rules/a.tvl", 1700000100);
  auto touched = figures(v.table({"-v", "index"}));
  EXPECT_EQ(touched.hashed, "1");
  EXPECT_EQ(touched.t2_miss, "1");
  EXPECT_EQ(touched.t1_miss, "1");

  // A new file counts only as hashed.
  v.write("rules/c.tvl", "(given cat)\n");
  auto added = figures(v.table({"-v", "index"}));
  EXPECT_EQ(added.hashed, "1");
  EXPECT_EQ(added.t2_miss, "0");

  // A deleted file drops out of the saved cache; a renamed one is new.
  v.remove("rules/b.tvl");
  std::filesystem::rename(v.path("rules/c.tvl"), v.path("rules/d.tvl"));
  auto moved = v.table({"-v", "index"});
  EXPECT_EQ(figures(moved).hashed, "1");
  const std::string cache = v.read(".skav/index.json");
  EXPECT_EQ(cache.find("rules/b.tvl"), std::string::npos);
  EXPECT_EQ(cache.find("rules/c.tvl"), std::string::npos);
  EXPECT_NE(cache.find("rules/d.tvl"), std::string::npos);
  auto listed = v.json({"export"});
  EXPECT_NE(listed.out.find("\"node_count\": 2"), std::string::npos) << listed.out;
}

TEST(Cache, CorruptCacheFailsUnlessNoCache) {
  Vault v;
  rule_vault(v);
  v.write(".skav/index.json", "{\"version\": 2, \"files\": ");
  for (const auto& cmd : std::vector<std::vector<std::string>>{{"index"}, {"export"}, {"similar", "a"}}) {
    auto r = v.table(cmd);
    EXPECT_EQ(r.status, 1) << cmd[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  }
  // Other commands leave the broken file alone; `index` replaces it.
  EXPECT_EQ(v.table({"--no-cache", "export"}).status, 0);
  EXPECT_EQ(v.read(".skav/index.json"), "{\"version\": 2, \"files\": ");
  auto nc = v.table({"--no-cache", "-v", "index"});
  EXPECT_EQ(nc.status, 0) << nc.err;
  EXPECT_EQ(figures(nc).hashed, "2");
  EXPECT_EQ(v.table({"export"}).status, 0);
  // SKAV_NO_CACHE does the same.
  v.write(".skav/index.json", "{");
  EXPECT_EQ(v.run({"--format", "table", "index"}, {{"SKAV_NO_CACHE", "true"}}).status, 0);
  EXPECT_EQ(v.table({"export"}).status, 0);
}

TEST(Cache, OtherVersionCountsAsAbsentAndIsReplaced) {
  Vault v;
  rule_vault(v);
  v.write(".skav/index.json", "{\"version\": 1, \"files\": {}}");
  auto r = v.table({"-v", "index"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(figures(r).hashed, "2");
  EXPECT_EQ(figures(r).t1_miss, "0");
  EXPECT_NE(v.read(".skav/index.json").find("\"version\": 2"), std::string::npos);
}

// Only `index`, the command that rebuilds the stores, writes the cache
// under --no-cache.
TEST(Cache, NoCacheWritesNoCacheExceptForIndex) {
  Vault v;
  rule_vault(v);
  ASSERT_EQ(v.table({"--no-cache", "export"}).status, 0);
  EXPECT_FALSE(v.exists(".skav/index.json"));
  ASSERT_EQ(v.table({"--no-cache", "index"}).status, 0);
  EXPECT_TRUE(v.exists(".skav/index.json"));
}

// skav on `v` where file modes bind: as root, run as the nobody user.
Run run_under_file_modes(const Vault& v, std::vector<std::string> args) {
  args.insert(args.begin(), {"-d", v.root()});
  if (::geteuid() != 0) return run_skav(args);
  ::chmod(v.root().c_str(), 0755);
  return run_skav(args, {}, "", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
}

TEST(Cache, PageLockedAfterTheCacheWasWrittenFailsAWarmLoadAsAColdOne) {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
  Vault v;
  v.write("Hub.md", "# Hub\n\n[[Leaf]]\n");
  v.write("Leaf.md", "# Leaf\n");
  v.write("notes/Locked.md", "# Locked\n\n[[Hub]]\n");
  ASSERT_EQ(v.table({"index"}).status, 0);
  ::chmod(v.path("notes/Locked.md").c_str(), 0);
  const auto warm = run_under_file_modes(v, {"--json", "links", "Hub"});
  const auto cold = run_under_file_modes(v, {"--json", "--no-cache", "links", "Hub"});
  EXPECT_EQ(warm.status, 1);
  EXPECT_EQ(warm.out, "");
  EXPECT_EQ(warm.err, "Error: failed to read " + v.path("notes/Locked.md") +
                          "\n\nCaused by:\n    Permission denied (os error 13)\n\n"
                          "Hint: make notes/Locked.md readable, or add it to .skavignore to leave it out of the "
                          "vault\n");
  EXPECT_EQ(warm.status, cold.status);
  EXPECT_EQ(warm.err, cold.err);
}

}  // namespace
}  // namespace skav::testing
