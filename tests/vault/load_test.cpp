// Opening a vault through the service alone, as a web route or an MCP
// tool would: the scan road with and without the index cache, and the
// failures of the `at` road, which come back as error values.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "history/historical_index.hpp"
#include "history/service.hpp"
#include "vault/reindex.hpp"
#include "vault/vault.hpp"

namespace skav::testing {
namespace {

// The verbose lines of a call, caught instead of going to standard error.
struct Lines {
  std::vector<std::string> lines;
  vault::LogSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

TEST(VaultLoad, ScanRoadFillsEveryField) {
  Vault v;
  small_vault(v);
  const vault::LoadedVault loaded = load_ok({.dir = v.root()});
  EXPECT_EQ(loaded.root, std::filesystem::canonical(v.root()).string());
  EXPECT_FALSE(loaded.snapshot);
  ASSERT_EQ(loaded.files.size(), 3u);
  ASSERT_EQ(loaded.page_index.size(), loaded.files.size());
  for (std::size_t i = 0; i < loaded.files.size(); ++i) {
    EXPECT_EQ(loaded.page_index[i].page_name, loaded.files[i].page_name);
    EXPECT_EQ(loaded.page_index[i].path, loaded.files[i].path);
  }
  EXPECT_EQ(loaded.page_names, loaded.graph.pages());
  const auto dead = loaded.graph.dead_links();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].source, "Home");
  EXPECT_EQ(dead[0].target, "Missing");
  ASSERT_TRUE(loaded.vault_root_hash);
  EXPECT_EQ(loaded.vault_root_hash->size(), 64u);
}

TEST(VaultLoad, CacheDecidesTheRecordsAndTheFigures) {
  Vault v;
  small_vault(v);
  // Under no_cache nothing is read or written, and every file is hashed.
  const vault::LoadedVault cold = load_ok({.dir = v.root(), .no_cache = true});
  EXPECT_EQ(cold.counters.files_hashed, 3u);
  EXPECT_EQ(cold.counters.tier1_hits + cold.counters.tier2_hits + cold.counters.tier2_misses, 0u);
  EXPECT_FALSE(v.exists(".skav/index.json"));
  EXPECT_FALSE(cold.stored_root_hash);

  const vault::LoadedVault first = load_ok({.dir = v.root()});
  EXPECT_EQ(first.counters.files_hashed, 3u);
  EXPECT_EQ(first.counters.tier1_hits + first.counters.tier2_hits, 0u);
  EXPECT_TRUE(v.exists(".skav/index.json"));
  ASSERT_TRUE(first.stored_root_hash);
  EXPECT_EQ(*first.stored_root_hash, first.vault_root_hash);

  // Unchanged files keep their cached records, by time or by content.
  const vault::LoadedVault warm = load_ok({.dir = v.root()});
  EXPECT_EQ(warm.counters.files_hashed, 0u);
  EXPECT_EQ(warm.counters.tier1_hits + warm.counters.tier2_hits, 3u);
  EXPECT_EQ(warm.counters.tier1_misses, warm.counters.tier2_hits);
  EXPECT_EQ(warm.vault_root_hash, first.vault_root_hash);
  EXPECT_EQ(warm.counters.total_leaves, cold.counters.total_leaves);

  // An edited page is reparsed, a new one hashed, a deleted one dropped.
  v.write("Plan.md", "# Plan\n\nNow [[Elsewhere]].\n");
  v.write("New.md", "# New\n");
  v.remove("rules/base.tvl");
  const vault::LoadedVault changed = load_ok({.dir = v.root()});
  EXPECT_EQ(changed.counters.files_hashed, 2u);
  EXPECT_EQ(changed.counters.tier2_misses, 1u);
  EXPECT_EQ(changed.counters.files_dropped, 1u);
  EXPECT_EQ(changed.files.size(), 3u);
  EXPECT_NE(changed.vault_root_hash, first.vault_root_hash);
}

// What the commands read of a graph.
void expect_same_answers(const graph::LinkGraph& a, const graph::LinkGraph& b) {
  ASSERT_EQ(a.nodes().size(), b.nodes().size());
  for (const auto& n : a.nodes()) {
    EXPECT_EQ(a.forward_links(n.name), b.forward_links(n.name)) << n.name;
    EXPECT_EQ(a.backlinks(n.name), b.backlinks(n.name)) << n.name;
    EXPECT_EQ(a.walk(n.name, 3, graph::WalkDirection::Forward), b.walk(n.name, 3, graph::WalkDirection::Forward));
  }
  EXPECT_EQ(a.pages(), b.pages());
  EXPECT_EQ(a.dead_links(), b.dead_links());
  EXPECT_EQ(a.orphans(), b.orphans());
  EXPECT_EQ(a.stats(10), b.stats(10));
}

// Without figures a warm load leaves out the root hash and leaf counts and
// nothing else; a load that rewrites the cache still folds the hash it
// stores.
TEST(VaultLoad, AQueryLoadWithoutFiguresKeepsEverythingElse) {
  Vault v;
  small_vault(v);
  for (int i = 0; i < 2; ++i) load_ok({.dir = v.root()});
  for (const auto parts : {types::RecordParts::Whole, types::RecordParts::Lean}) {
    const vault::LoadedVault whole = load_ok({.dir = v.root(), .parts = parts});
    const vault::LoadedVault lean = load_ok({.dir = v.root(), .parts = parts, .figures = false});
    EXPECT_FALSE(lean.vault_root_hash);
    EXPECT_EQ(lean.counters.total_leaves + lean.counters.dual_hash_leaves, 0u);
    EXPECT_EQ(lean.stored_root_hash, whole.stored_root_hash);
    EXPECT_EQ(lean.counters.tier1_hits, whole.counters.tier1_hits);
    EXPECT_EQ(lean.files, whole.files);
    EXPECT_EQ(lean.page_names, whole.page_names);
    expect_same_answers(lean.graph, whole.graph);
  }
  v.write("Plan.md", "# Plan\n\nNow [[Elsewhere]].\n");
  const vault::LoadedVault changed = load_ok({.dir = v.root(), .parts = types::RecordParts::Lean, .figures = false});
  EXPECT_TRUE(changed.vault_root_hash);
  EXPECT_EQ(changed.vault_root_hash, load_ok({.dir = v.root(), .no_cache = true}).vault_root_hash);
  EXPECT_NE(changed.counters.total_leaves, 0u);
}

// A front that keeps the vault to exit takes the load's spent cache read
// with it, and gets the same vault as a load that frees it.
TEST(VaultLoad, KeepingTheSpentCacheReadChangesNothingLoaded) {
  Vault v;
  small_vault(v);
  for (int i = 0; i < 2; ++i) load_ok({.dir = v.root()});
  for (const auto parts : {types::RecordParts::Whole, types::RecordParts::Lean}) {
    SCOPED_TRACE(static_cast<int>(parts));
    const vault::LoadedVault freed = load_ok({.dir = v.root(), .parts = parts});
    const vault::LoadedVault kept = load_ok({.dir = v.root(), .parts = parts, .keep_spent = true});
    EXPECT_FALSE(freed.spent);
    EXPECT_TRUE(kept.spent);
    EXPECT_EQ(kept.files, freed.files);
    EXPECT_EQ(kept.page_names, freed.page_names);
    ASSERT_EQ(kept.page_index.size(), freed.page_index.size());
    for (std::size_t i = 0; i < kept.page_index.size(); ++i)
      EXPECT_EQ(kept.page_index[i].path, freed.page_index[i].path);
    EXPECT_EQ(kept.stored_root_hash, freed.stored_root_hash);
    EXPECT_EQ(kept.vault_root_hash, freed.vault_root_hash);
    expect_same_answers(kept.graph, freed.graph);
  }
}

// A load that keeps every cached record reads the graph kept beside the
// cache instead of building it, with the same answers; a damaged or stale
// one is built over.
TEST(VaultLoad, AKeptGraphAnswersAsABuiltOne) {
  Vault v;
  small_vault(v);
  v.write("notes/Alias.md", "[[Home|start]] ![[Plan#Goals]] [[#Top]] [[pic.png]] [[home]]\n");
  v.write("pic.png", "png");
  const std::string kept = v.root() + "/.skav/links.graph";
  for (int i = 0; i < 3; ++i) load_ok({.dir = v.root()});
  ASSERT_TRUE(v.exists(".skav/links.graph"));
  const auto stamp = std::filesystem::last_write_time(kept);
  const vault::LoadedVault warm = load_ok({.dir = v.root()});
  EXPECT_EQ(std::filesystem::last_write_time(kept), stamp);  // read, not rebuilt
  expect_same_answers(warm.graph, load_ok({.dir = v.root(), .no_cache = true}).graph);
  // Lean loads decode it while they walk, with the same answers.
  for (const auto parts : {types::RecordParts::Lean, types::RecordParts::Outline}) {
    const vault::LoadedVault lean = load_ok({.dir = v.root(), .parts = parts});
    EXPECT_EQ(std::filesystem::last_write_time(kept), stamp);
    expect_same_answers(lean.graph, warm.graph);
  }
  EXPECT_EQ(warm.page_names, warm.graph.pages());
  ASSERT_EQ(warm.page_index.size(), warm.files.size());

  v.write(".skav/links.graph", "skav-graph-cache\ndamaged");
  expect_same_answers(load_ok({.dir = v.root()}).graph, warm.graph);

  v.write("Plan.md", "# Plan\n\nNow [[Elsewhere]].\n");
  const vault::LoadedVault changed = load_ok({.dir = v.root()});
  EXPECT_EQ(changed.graph.forward_links("Plan").at(0).target, "Elsewhere");
  for (int i = 0; i < 2; ++i) {
    const vault::LoadedVault again = load_ok({.dir = v.root()});
    expect_same_answers(again.graph, load_ok({.dir = v.root(), .no_cache = true}).graph);
  }
  // Prose typed between the links: a whole load takes the kept graph too.
  v.write("Plan.md", "# Plan\n\nStill going to [[Elsewhere]], in more words.\n");
  const vault::LoadedVault prose = load_ok({.dir = v.root()});
  EXPECT_EQ(prose.page_names, prose.graph.pages());
  ASSERT_EQ(prose.page_index.size(), prose.files.size());
  expect_same_answers(prose.graph, load_ok({.dir = v.root(), .no_cache = true}).graph);
}

// Anyone who can write the vault can put something else where the kept
// graph goes: the load neither waits on it nor reads without end, builds
// the graph, and replaces the thing where a rename can.
TEST(VaultLoad, AnOddThingInPlaceOfTheKeptGraphIsBuiltOver) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    bool replaced;  // a regular file stands there after the load
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true},
      {"device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }, true},
      {"directory", [](const std::string& p) { std::filesystem::create_directories(p + "/inside"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    small_vault(v);
    for (int i = 0; i < 2; ++i) load_ok({.dir = v.root()});
    const std::string kept = v.root() + "/.skav/links.graph";
    ASSERT_TRUE(std::filesystem::remove(kept));
    c.make(kept);
    const vault::LoadedVault cold = load_ok({.dir = v.root(), .no_cache = true});
    for (int i = 0; i < 2; ++i) expect_same_answers(load_ok({.dir = v.root()}).graph, cold.graph);
    EXPECT_EQ(std::filesystem::is_regular_file(std::filesystem::symlink_status(kept)), c.replaced);
  }
}

TEST(VaultLoad, MissingDirectoryIsAnErrorValue) {
  Vault v;
  const std::string dir = v.path("nowhere");
  auto loaded = vault::load({.dir = dir});
  ASSERT_FALSE(loaded);
  ASSERT_EQ(loaded.error().chain().size(), 2u);
  EXPECT_EQ(loaded.error().message(), "Cannot resolve vault directory: " + dir);
  EXPECT_EQ(loaded.error().chain()[1], "No such file or directory (os error 2)");
}

// Re-indexes `v`, so that its history holds a snapshot of the state on
// disk; the change id of that snapshot.
std::string snapshot_of(const Vault& v) {
  const vault::ReindexReport r = reindex_ok({.open = {.dir = v.root()}});
  return r.history && r.history->created ? *r.history->created : std::string();
}

TEST(VaultLoad, AtLoadsTheStoredRecordsOfASnapshot) {
  Vault v;
  small_vault(v);
  const std::string change = snapshot_of(v);
  ASSERT_FALSE(change.empty());
  const vault::LoadedVault now = load_ok({.dir = v.root()});
  v.write("Later.md", "# Later\n");

  Lines log;
  const vault::LoadedVault then = load_ok({.dir = v.root(), .at = "HEAD", .verbose = 1, .log = log.sink()});
  ASSERT_TRUE(then.snapshot);
  EXPECT_EQ(then.snapshot->change_id, change);
  EXPECT_EQ(then.files.size(), 3u);  // not Later.md
  EXPECT_EQ(then.graph.dead_links().size(), 1u);
  EXPECT_EQ(
      then.counters.files_hashed + then.counters.tier1_hits + then.counters.tier2_hits + then.counters.hash_time_ms,
      0u);
  EXPECT_EQ(then.counters.total_leaves, now.counters.total_leaves);
  EXPECT_FALSE(then.vault_root_hash);
  EXPECT_EQ(log.starting("[skav] history: loaded 1 snapshots duration_ms=").size(), 1u);
  EXPECT_EQ(log.starting("[skav] at: resolved HEAD \u2192 ").size(), 1u);
  EXPECT_EQ(log.starting("[skav] at: cache hit vault_root_hash=" + *now.vault_root_hash).size(), 1u);
  // Quiet without verbose.
  Lines quiet;
  load_ok({.dir = v.root(), .at = "HEAD", .log = quiet.sink()});
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(VaultLoad, AtFailuresComeBackAsValues) {
  Vault v;
  small_vault(v);
  auto without_history = vault::load({.dir = v.root(), .at = "HEAD"});
  ASSERT_FALSE(without_history);
  EXPECT_EQ(without_history.error().chain(),
            (std::vector<std::string>{"opening jj workspace for --at query", history::kNoHistoryMessage}));
  EXPECT_FALSE(v.exists(".skav/jj"));

  const std::string change = snapshot_of(v);
  const std::string hash = *load_ok({.dir = v.root()}).vault_root_hash;
  struct Case {
    const char* expr;
    std::string message;
    std::string cause_start;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", "resolving --at expression nope", "SNAPSHOT_NOT_FOUND: "},
           {"HEAD~5", "resolving --at expression HEAD~5", "SNAPSHOT_NOT_FOUND: "},
       }) {
    auto r = vault::load({.dir = v.root(), .at = c.expr});
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().message(), c.message);
    ASSERT_EQ(r.error().chain().size(), 2u) << c.expr;
    EXPECT_EQ(r.error().chain()[1].rfind(c.cause_start, 0), 0u) << r.error().chain()[1];
  }

  // The snapshot's records are gone: the miss is logged, then reported.
  std::filesystem::remove(history::historical_index::path(v.root(), hash));
  Lines log;
  auto missing = vault::load({.dir = v.root(), .at = "HEAD", .verbose = 2, .log = log.sink()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            std::vector<std::string>{"No cached index for snapshot " + change + " (vault_root_hash=" + hash +
                                     "). Run `skav index` at that point in time to populate the cache."});
  EXPECT_EQ(log.starting("[skav] at: cache miss vault_root_hash=" + hash + " duration_ms=").size(), 1u);
}

TEST(VaultLoad, AtASnapshotWithoutRootHash) {
  Vault v;
  // Rule files have no Merkle summary, so the vault has no root hash and
  // its snapshot names none.
  v.write("rules/base.tvl", "(given bird)\n");
  const std::string change = snapshot_of(v);
  ASSERT_FALSE(change.empty());
  auto r = vault::load({.dir = v.root(), .at = "HEAD"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Snapshot " + change +
                                                        " has no vault_root_hash in its description. Run `skav "
                                                        "index` to rebuild the historical cache."});
}

}  // namespace
}  // namespace skav::testing
