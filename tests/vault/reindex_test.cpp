// Re-indexing and the history diff through the service alone: the report
// numbers, what is rebuilt when, the history outcome as values and the
// order of the verbose lines.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "base/parallel.hpp"
#include "fixture.hpp"
#include "history/access.hpp"
#include "search_index/index.hpp"
#include "vault/diff.hpp"
#include "vault/reindex.hpp"
#include "vault/vault.hpp"

namespace skav::testing {
namespace {

std::size_t snapshot_count(const Vault& v) {
  auto listed = history::list_existing_snapshots(v.root());
  return listed ? listed->size() : 0;
}

TEST(VaultReindex, ReportNumbersAndWhatIsRebuilt) {
  Vault v;
  small_vault(v);
  int summaries = 0;
  const auto count = [&](const vault::ReindexReport&) -> Status {
    ++summaries;
    return {};
  };
  const vault::ReindexReport first = reindex_ok({.open = {.dir = v.root()}, .on_summary = count});
  EXPECT_EQ(summaries, 1);
  const vault::IndexSummary& s = first.summary;
  EXPECT_EQ(s.files_scanned, 3u);
  EXPECT_EQ(s.links_found, 3u);
  EXPECT_EQ(s.dead_links, 1u);
  EXPECT_EQ(s.diagnostics, 1u);
  EXPECT_EQ(s.search_index_docs, s.files_scanned);
  EXPECT_GT(s.search_index_size_kb, 0u);
  EXPECT_TRUE(first.search_rebuilt);
  ASSERT_TRUE(first.history);
  EXPECT_TRUE(first.history->created);
  EXPECT_FALSE(first.history->snapshot_error);
  EXPECT_FALSE(first.history->index_error);
  EXPECT_TRUE(v.exists(".skav/history/" + *first.vault.vault_root_hash + ".json"));

  // Unchanged: no new snapshot, and the search index is kept.
  const vault::ReindexReport second = reindex_ok({.open = {.dir = v.root()}});
  EXPECT_EQ(second.vault.counters.files_hashed, 0u);
  ASSERT_TRUE(second.history);
  EXPECT_FALSE(second.history->created);
  EXPECT_FALSE(second.search_rebuilt);
  EXPECT_EQ(second.search_build_ms, 0u);
  EXPECT_EQ(second.summary.search_index_size_kb, s.search_index_size_kb);
  EXPECT_EQ(snapshot_count(v), 1u);

  struct Case {
    const char* what;
    bool no_cache;
    void (*before)(const Vault&);
  };
  for (const Case& c : std::vector<Case>{
           {"no_cache rebuilds", true, [](const Vault&) {}},
           {"no_cache clears an old index a stopped run left aside", true,
            [](const Vault& v) { v.write(".skav/search.gone/0/postlist.glass", "old"); }},
           {"a missing index is rebuilt", false, [](const Vault& v) { v.remove(".skav/search"); }},
           {"a deleted page changes the index", false, [](const Vault& v) { v.remove("rules/base.tvl"); }},
       }) {
    SCOPED_TRACE(c.what);
    c.before(v);
    const vault::ReindexReport r = reindex_ok({.open = {.dir = v.root(), .no_cache = c.no_cache}});
    EXPECT_TRUE(r.search_rebuilt);
    EXPECT_TRUE(v.exists(".skav/search"));
    EXPECT_FALSE(v.exists(".skav/search.gone"));
  }
}

TEST(VaultReindex, VerboseLinesGoToTheSinkInOrder) {
  Vault v;
  small_vault(v);
  std::vector<std::string> lines;
  reindex_ok({.open = {.dir = v.root(), .verbose = 1, .log = [&](std::string_view l) { lines.emplace_back(l); }}});
  std::vector<std::string> heads;
  for (const auto& l : lines) heads.push_back(l.substr(0, l.find_first_of(":(")));
  const std::vector<std::string> want = {
      "[skav] snapshot", "files hashed", "files skipped ", "files with content-hash match ", "total leaf nodes",
      "TVL leaves with dual hashing", "BLAKE3 hashing time", "section detection and grounding hash time", "tier1_hits",
      "tier1_misses", "tier2_hits", "tier2_misses", "documents indexed", "search index size", "search index build time",
      "search index documents", "step times",
      // the post-index point's discovery, after the summary
      "[hooks] no theme hooks dir configured", "[hooks] checking vault hooks dir", "[hooks] directory does not exist",
      "[hooks] discovery complete"};
  EXPECT_EQ(heads, want);
  EXPECT_EQ(lines[15], "search index documents: 3 added, 0 replaced, 0 deleted, 0 kept");
  EXPECT_EQ(lines[16].rfind("step times: load ", 0), 0u) << lines[16];
  EXPECT_EQ(lines[1], "files hashed: 3");
  EXPECT_EQ(lines[12], "documents indexed: 3");
}

// The words the search index finds on the vault's pages.
std::size_t found(const Vault& v, const std::string& query) {
  auto opened = search_index::open_existing(v.root());
  EXPECT_TRUE(opened && *opened);
  if (!opened || !*opened) return 0;
  auto r = search_index::query(**opened, query, 100);
  EXPECT_TRUE(r) << r.error().report();
  return r ? r->size() : 0;
}

// The index built from the walk's own reading of the pages finds what a
// build that reads every file again finds.
TEST(VaultReindex, TheSearchIndexFromTheWalkIsTheOneFromTheFiles) {
  Vault v;
  small_vault(v);
  v.write("notes/Odd.md",
          "---\ntags: [hidden]\n---\n| a | `tablecode` |\n|---|---|\n| <!-- gone --> | ~~struck~~ |\n\n"
          "```\nfenced\n```\nvisible words\n");
  const char* words[] = {"home", "plan", "hidden", "tablecode", "gone", "struck", "fenced", "visible", "bird"};
  const vault::ReindexReport walked = reindex_ok({.open = {.dir = v.root()}});
  ASSERT_TRUE(walked.search_rebuilt);
  std::vector<std::size_t> from_walk;
  for (const char* w : words) from_walk.push_back(found(v, w));
  std::filesystem::remove_all(v.root() + "/.skav/search");
  ASSERT_TRUE(vault::rebuild_search_index(v.root(), walked.vault.files));
  std::vector<std::size_t> from_files;
  for (const char* w : words) from_files.push_back(found(v, w));
  EXPECT_EQ(from_walk, from_files);
  EXPECT_EQ(from_walk[7], 1u);
}

// Every match of a query: page name, path and score.
std::vector<std::tuple<std::string, std::string, double>> answers(const Vault& v, const std::string& query) {
  std::vector<std::tuple<std::string, std::string, double>> out;
  auto opened = search_index::open_existing(v.root());
  EXPECT_TRUE(opened && *opened);
  if (!opened || !*opened) return out;
  auto r = search_index::query(**opened, query, 1000);
  EXPECT_TRUE(r) << r.error().report();
  if (r)
    for (const auto& m : *r) out.emplace_back(m.page_name, m.path, m.score);
  return out;
}

// A vault large enough for the index to be written while the walk still
// reads the pages: the first index and one without the cache answer as an
// index built afterwards from the files.
TEST(VaultReindex, AnIndexWrittenWhileThePagesAreReadIsTheOneFromTheFiles) {
  Vault v;
  const char* words[] = {"heron", "otter", "badger", "lynx", "marten", "vole", "shrew"};
  for (int i = 0; i < 260; ++i) {
    std::string text = fmt::format("# Page {}\n\n", i);
    for (int w = 0; w < 2 + i % 6; ++w) text += fmt::format("{} ", words[(i * 5 + w * (i % 3 + 1)) % 7]);
    text += i % 4 == 0 ? "\n\n```\nheron in code\n```\n[[Page 1]]\n" : "\n";
    v.write(fmt::format("{}/Page {:03}.md", i % 5 == 0 ? "deep/er" : "top", i), text);
  }
  const std::vector<std::string> queries = {"heron",       "otter badger", "\"lynx marten\"",
                                            "vole -shrew", "code",         "page_name:\"Page 7\""};
  const auto all_answers = [&] {
    std::vector<std::vector<std::tuple<std::string, std::string, double>>> out;
    for (const std::string& q : queries) out.push_back(answers(v, q));
    return out;
  };
  const vault::ReindexReport first = reindex_ok({.open = {.dir = v.root()}});
  ASSERT_TRUE(first.search_rebuilt);
  const auto from_first = all_answers();
  const vault::ReindexReport again = reindex_ok({.open = {.dir = v.root(), .no_cache = true}});
  ASSERT_TRUE(again.search_rebuilt);
  const auto from_no_cache = all_answers();
  std::filesystem::remove_all(v.root() + "/.skav/search");
  ASSERT_TRUE(vault::rebuild_search_index(v.root(), again.vault.files));
  const auto from_files = all_answers();
  EXPECT_EQ(from_first, from_files);
  EXPECT_EQ(from_no_cache, from_files);
  EXPECT_FALSE(from_files[0].empty());
  EXPECT_TRUE(from_files[4].empty());  // only ever in code
  EXPECT_FALSE(std::filesystem::exists(v.root() + "/.skav/search.build"));
}

// The first index's search shards follow the size of the pages the walk
// listed: 600 short pages make one, 600 long ones (3 MB) two.
TEST(VaultReindex, TheFirstIndexSizesItsShardsByThePages) {
  if (usable_cores() < 2) GTEST_SKIP() << "one core: one shard";
  for (const std::size_t page_bytes : {std::size_t{40}, std::size_t{5000}}) {
    SCOPED_TRACE(page_bytes);
    Vault v;
    for (int i = 0; i < 600; ++i) {
      std::string text = fmt::format("# Page {}\n\n", i);
      while (text.size() < page_bytes) text += fmt::format("word{} ", text.size() % 97);
      v.write(fmt::format("p/Page {:03}.md", i), text + "\n");
    }
    ASSERT_TRUE(reindex_ok({.open = {.dir = v.root()}}).search_rebuilt);
    auto dirs = search_index::database_dirs(v.root());
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->size(), page_bytes < 1000 ? 1u : 2u);
  }
}

TEST(VaultReindex, TheSearchIndexCatchesUpWithWhatARunLeftUndone) {
  Vault v;
  small_vault(v);
  reindex_ok({.open = {.dir = v.root()}});
  struct Case {
    const char* what;
    void (*fault)(const Vault&);
    const char* word;
  };
  for (const Case& c : std::vector<Case>{
           // A run killed after the index cache was written and before the
           // search index committed: the next run scans nothing new.
           {"killed between the two writes",
            [](const Vault& v) {
              v.write("Plan.md", "# Plan\n\nBack to [[Home]]. Zebra crossing.\n");
              ASSERT_TRUE(vault::load({.dir = v.root()}));
            },
            "zebra"},
           // Index files damaged by a full disk or by hand.
           {"damaged files",
            [](const Vault& v) {
              for (const auto& e : std::filesystem::directory_iterator(v.root() + "/.skav/search"))
                std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "junk";
            },
            "zebra"},
           {"a file where the folder was",
            [](const Vault& v) {
              std::filesystem::remove_all(v.root() + "/.skav/search");
              v.write(".skav/search", "junk");
              v.write("Home.md", "# Home\n\nSee [[Plan]] and [[Missing]]. Okapi.\n");
              ASSERT_TRUE(vault::load({.dir = v.root()}));
            },
            "okapi"},
       }) {
    SCOPED_TRACE(c.what);
    c.fault(v);
    const vault::ReindexReport r = reindex_ok({.open = {.dir = v.root()}});
    EXPECT_EQ(r.vault.counters.files_hashed, 0u);
    EXPECT_TRUE(r.search_rebuilt);
    EXPECT_EQ(found(v, c.word), 1u);
    // Caught up: the run after it has nothing to do.
    EXPECT_FALSE(reindex_ok({.open = {.dir = v.root()}}).search_rebuilt);
  }
}

TEST(VaultReindex, LongStepsReportTheirProgressThroughTheCallback) {
  Vault v;
  small_vault(v);
  struct Seen {
    std::uint64_t updates = 0, last_done = 0, total = 0;
  };
  std::map<std::string, Seen> seen;
  const progress::Callback record = [&](const progress::Update& u) {
    Seen& s = seen[std::string(u.step)];
    ++s.updates;
    EXPECT_GE(u.done, s.last_done) << u.step;
    s.last_done = u.done;
    s.total = u.total;
  };
  reindex_ok({.open = {.dir = v.root(), .progress = record}});
  ASSERT_EQ(seen.size(), 2u);
  // The two pages parsed (the rule file is read, not parsed), then every
  // record through the search index.
  EXPECT_EQ(seen[std::string(vault::kScanningStep)].last_done, 2u);
  EXPECT_EQ(seen[std::string(vault::kIndexingStep)].last_done, 3u);
  EXPECT_EQ(seen[std::string(vault::kIndexingStep)].total, 3u);
}

TEST(VaultReindex, SummaryFailureEndsItAfterTheStoresAreWritten) {
  Vault v;
  small_vault(v);
  auto r = vault::reindex({.open = {.dir = v.root()},
                           .on_summary = [](const vault::ReindexReport&) -> Status { return fail("cannot print"); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot print");
  EXPECT_TRUE(v.exists(".skav/index.json"));
  EXPECT_TRUE(v.exists(".skav/search"));
  EXPECT_EQ(snapshot_count(v), 1u);
}

TEST(VaultReindex, AVaultLoadedAtASnapshotIsNotRecordedAgain) {
  Vault v;
  small_vault(v);
  reindex_ok({.open = {.dir = v.root()}});
  v.write("Later.md", "# Later\n");
  const vault::ReindexReport past = reindex_ok({.open = {.dir = v.root(), .at = "HEAD"}});
  EXPECT_TRUE(past.vault.snapshot);
  EXPECT_FALSE(past.history);
  EXPECT_FALSE(past.search_rebuilt);
  EXPECT_EQ(past.summary.files_scanned, 3u);
  EXPECT_EQ(snapshot_count(v), 1u);
}

// Each stored record's path with its links' targets, in path order.
std::map<std::string, std::vector<std::string>> stored_links(const Vault& v, const std::string& hash) {
  std::map<std::string, std::vector<std::string>> out;
  auto stored = history::load_historical_records(v.root(), hash, types::RecordParts::Whole);
  EXPECT_TRUE(stored && *stored) << (stored ? "no state" : stored.error().report());
  if (!stored || !*stored) return out;
  for (const types::ParsedFile& f : (*stored)->files)
    for (std::vector<std::string>& targets = out[f.path]; const types::WikiLink& l : f.links)
      targets.push_back(l.target_page);
  return out;
}

// Whether this process still holds a replaced (deleted) index summary,
// mapped or open.
bool holds_replaced_summary() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("index.summary (deleted)") != std::string::npos) return true;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code read;
    const auto target = std::filesystem::read_symlink(e.path(), read);
    if (!read && target.string().find("index.summary (deleted)") != std::string::npos) return true;
  }
  return false;
}

// The summary an edited run replaces is let go before the run returns, so
// that freeing its blocks is not left to the process exit.
TEST(VaultReindex, AnEditedRunHoldsNoReplacedSummary) {
  Vault v;
  small_vault(v);
  reindex_ok({.open = {.dir = v.root()}});
  reindex_ok({.open = {.dir = v.root()}});
  v.write("Plan.md", "# Plan\n\nBack to [[Home]]. Broken: [[]]\nOne line more.\n");
  const vault::ReindexReport edited = reindex_ok({.open = {.dir = v.root()}});
  ASSERT_TRUE(edited.history);
  EXPECT_TRUE(edited.history->created);
  EXPECT_EQ(edited.vault.counters.files_hashed, 1u);
  EXPECT_FALSE(holds_replaced_summary());
}

TEST(VaultHistory, AnUnchangedRunTrustsOnlyAStateLinkedToTheSummaryItWasReadFrom) {
  Vault v;
  small_vault(v);
  const vault::ReindexReport first = reindex_ok({.open = {.dir = v.root()}});
  ASSERT_TRUE(first.vault.vault_root_hash);
  const std::string key = *first.vault.vault_root_hash;
  const std::string state = ".skav/history/" + key;
  ASSERT_TRUE(v.exists(state + ".isum"));  // kept as the cache's own summary
  const auto links = stored_links(v, key);
  ASSERT_EQ(links.size(), 3u);

  struct Case {
    const char* what;
    void (*before)(const Vault&, const std::string& state);
  };
  for (const Case& c : std::vector<Case>{
           {"as the last run left it", [](const Vault&, const std::string&) {}},
           {"without its digest", [](const Vault&v, const std::string&state) { v.remove(state + ".digest"); }},
           {"with a damaged digest",
            [](const Vault&v, const std::string&state) { v.write(state + ".digest", "SKAVHDG2 not a digest"); }},
       }) {
    SCOPED_TRACE(c.what);
    c.before(v, state);
    const vault::ReindexReport r = reindex_ok({.open = {.dir = v.root()}});
    EXPECT_EQ(r.vault.counters.files_hashed, 0u);
    const auto summary = fs::file_identity(v.path(".skav/index.summary"));
    ASSERT_TRUE(summary);
    ASSERT_TRUE(r.vault.records_summary);
    EXPECT_EQ(r.vault.records_summary->inode, summary->inode);
    ASSERT_TRUE(r.history);
    EXPECT_FALSE(r.history->index_error);
    EXPECT_FALSE(r.history->created);
    const auto linked = fs::file_identity(v.path(state + ".isum"));
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->inode, summary->inode);
    EXPECT_TRUE(v.exists(state + ".digest"));
    EXPECT_EQ(stored_links(v, key), links);
  }

  // Away and back: the state is now the change from a newer one, no longer
  // the summary the cache reads, and is compared as before.
  const std::string plan = v.read("Plan.md");
  v.write("Plan.md", "# Plan\n\nBack to [[Home]] and on to [[Later]].\n");
  const vault::ReindexReport away = reindex_ok({.open = {.dir = v.root()}});
  ASSERT_TRUE(away.vault.vault_root_hash);
  EXPECT_NE(*away.vault.vault_root_hash, key);
  v.write("Plan.md", plan);
  for (const char* run : {"back", "unchanged after"}) {
    SCOPED_TRACE(run);
    const vault::ReindexReport r = reindex_ok({.open = {.dir = v.root()}});
    EXPECT_EQ(r.vault.vault_root_hash, std::optional<std::string>(key));
    ASSERT_TRUE(r.history);
    EXPECT_FALSE(r.history->index_error);
    EXPECT_EQ(stored_links(v, key), links);
    EXPECT_EQ(stored_links(v, *away.vault.vault_root_hash)["Plan.md"], (std::vector<std::string>{"Home", "Later"}));
  }
}

// A run that finds by the index summary alone that nothing changed reads
// no record whole and leaves the graph unread; its figures are those of a
// run that read everything.
TEST(VaultReindex, AnUnchangedVaultIsCountedFromTheSummaryAlone) {
  Vault v;
  small_vault(v);
  const vault::ReindexReport first = reindex_ok({.open = {.dir = v.root()}});
  EXPECT_FALSE(first.vault.counted);
  const vault::ReindexReport again = reindex_ok({.open = {.dir = v.root()}});
  ASSERT_TRUE(again.vault.counted);
  EXPECT_TRUE(again.vault.graph_unread);
  for (const vault::IndexSummary* s : {&first.summary, &again.summary}) {
    EXPECT_EQ(s->files_scanned, 3u);
    EXPECT_EQ(s->links_found, 3u);
    EXPECT_EQ(s->dead_links, 1u);
    EXPECT_EQ(s->diagnostics, 1u);
  }
  EXPECT_EQ(again.vault.counters.tier1_hits, 3u);
  EXPECT_EQ(again.vault.counters.total_leaves, first.vault.counters.total_leaves);
  ASSERT_TRUE(again.history);
  EXPECT_FALSE(again.history->created);
  EXPECT_FALSE(again.history->index_error);
  EXPECT_FALSE(again.search_rebuilt);
}

// Every kind of change is seen by the run after an unchanged one: none
// takes the summary's road, and each counts as a run that reads the whole
// vault again.
TEST(VaultReindex, TheSummaryRoadSeesEveryChange) {
  struct Case {
    const char* what;
    void (*change)(const Vault&);
    std::uint64_t hashed, retimed, dropped;
  };
  const Case cases[] = {
      {"one edit",
       [](const Vault& v) {
         v.write("Plan.md", "# Plan\n\nBack to [[Home]] and [[Later]].\n");
         v.set_mtime("Plan.md", 1'600'000'000);
       },
       1, 0, 0},
      {"a page added", [](const Vault& v) { v.write("New.md", "# New\n\n[[Home]]\n"); }, 1, 0, 0},
      {"a page removed", [](const Vault& v) { v.remove("Plan.md"); }, 0, 0, 1},
      {"a page renamed, its time kept",
       [](const Vault& v) { std::filesystem::rename(v.path("Home.md"), v.path("Start.md")); }, 1, 0, 1},
      {"a time moved alone", [](const Vault& v) { v.set_mtime("Home.md", 1'400'000'000); }, 0, 1, 0},
      {"an attachment added", [](const Vault& v) { v.write("picture.png", "png"); }, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vault v;
    small_vault(v);
    v.set_mtime("Plan.md", 1'500'000'000);
    reindex_ok({.open = {.dir = v.root()}});
    ASSERT_TRUE(reindex_ok({.open = {.dir = v.root()}}).vault.counted);
    c.change(v);
    const vault::ReindexReport r = reindex_ok({.open = {.dir = v.root()}});
    EXPECT_FALSE(r.vault.counted);
    EXPECT_EQ(r.vault.counters.files_hashed, c.hashed);
    EXPECT_EQ(r.vault.counters.tier2_hits, c.retimed);
    EXPECT_EQ(r.vault.counters.files_dropped, c.dropped);
    const vault::ReindexReport whole = reindex_ok({.open = {.dir = v.root(), .no_cache = true}});
    const auto figures = [](const vault::IndexSummary& s) {
      return std::tuple(s.files_scanned, s.links_found, s.dead_links, s.diagnostics);
    };
    EXPECT_EQ(figures(r.summary), figures(whole.summary));
  }
}

// A post-index hook on that road is handed the graph all the same.
TEST(VaultReindex, AHookAfterAnUnchangedRunSeesTheGraph) {
  Vault v;
  small_vault(v);
  // Each run's context goes to a file of its own under .skav, which the
  // walk leaves out.
  v.write(".skav/hooks/post-index",
          "#!/bin/sh\nn=$(ls \"$SKAV_VAULT_ROOT/.skav\" | grep -c '^ctx')\ncat > \"$SKAV_VAULT_ROOT/.skav/ctx$n\"\n");
  std::filesystem::permissions(v.path(".skav/hooks/post-index"), std::filesystem::perms::owner_all);
  reindex_ok({.open = {.dir = v.root()}});
  ASSERT_TRUE(reindex_ok({.open = {.dir = v.root()}}).vault.counted);
  const std::string one = v.read(".skav/ctx0"), two = v.read(".skav/ctx1");
  EXPECT_NE(one.find("Missing"), std::string::npos) << one;
  EXPECT_EQ(one, two);
}

TEST(VaultHistory, FailuresToRecordAreValuesAndDoNotStopEachOther) {
  Vault v;
  small_vault(v);
  auto loaded = vault::load({.dir = v.root(), .no_cache = true});
  ASSERT_TRUE(loaded);
  // No state folder can be made where a file stands.
  v.write(".skav", "not a folder");
  const vault::HistoryRecord h = vault::record_history(loaded->root, loaded->vault_root_hash, loaded->files);
  EXPECT_TRUE(h.snapshot_error);
  EXPECT_FALSE(h.created);
  EXPECT_TRUE(h.index_error);
}

TEST(VaultReindex, ASecondRunWaitsForTheLockThenGivesUpBeforeWritingAnything) {
  Vault v;
  small_vault(v);
  // As another process would hold it.
  std::filesystem::create_directory(v.path(".skav"));
  auto held = fs::FileLock::acquire(vault::reindex_lock_path(v.root()));
  ASSERT_TRUE(held) << held.error().report();
  std::vector<std::string> lines;
  auto r = vault::reindex({.open = {.dir = v.root(), .log = [&](std::string_view l) { lines.emplace_back(l); }},
                           .lock_wait = std::chrono::milliseconds(100)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
  EXPECT_NE(r.error().message().find("another skav run is still re-indexing " + v.root()), std::string::npos)
      << r.error().message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[skav] waiting for another run re-indexing " + v.root())) << lines[0];
  EXPECT_FALSE(v.exists(".skav/index.json"));
  EXPECT_FALSE(v.exists(".skav/jj"));
  EXPECT_FALSE(v.exists(".skav/search"));
  // Within one process (watch's batches and snapshots) the wait is silent.
  held = fs::FileLock::acquire(v.path("unrelated.lock"));
  {
    auto mine = vault::lock_reindex(v.root());
    ASSERT_TRUE(mine) << mine.error().report();
    lines.clear();
    auto again = vault::reindex({.open = {.dir = v.root(), .log = [&](std::string_view l) { lines.emplace_back(l); }},
                                 .lock_wait = std::chrono::milliseconds(50)});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
    EXPECT_TRUE(lines.empty());
  }
  auto free_now = vault::reindex({.open = {.dir = v.root()}});
  EXPECT_TRUE(free_now) << free_now.error().report();
}

// Runs of `index` and of watch's road (a load, then the snapshot of what
// it loaded) on one vault at once: each waits its turn, none fails, and
// every store ends in one sound state.
TEST(VaultReindex, ConcurrentRunsAreSerialised) {
  Vault v;
  small_vault(v);
  constexpr int kRuns = 8;
  std::vector<std::string> failures(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      v.write(fmt::format("page{}.md", i), fmt::format("# Page {}\n\n[[Home]]\n", i));
      if (i % 2 == 0) {
        auto r = vault::reindex({.open = {.dir = v.root(), .log = [](std::string_view) {}}});
        if (!r) failures[i] = r.error().report();
        else if (r->history && r->history->snapshot_error) failures[i] = r->history->snapshot_error->report();
        return;
      }
      auto loaded = vault::load_for_reindex({.dir = v.root()});
      if (!loaded) {
        failures[i] = loaded.error().report();
        return;
      }
      auto held = vault::lock_reindex(loaded->root);
      if (!held) {
        failures[i] = held.error().report();
        return;
      }
      const vault::HistoryRecord h = vault::record_history(loaded->root, loaded->vault_root_hash, loaded->files);
      if (h.snapshot_error) failures[i] = h.snapshot_error->report();
    });
  }
  for (auto& t : runs) t.join();
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(failures[i], "") << "run " << i;
  const vault::ReindexReport last = reindex_ok({.open = {.dir = v.root()}});
  EXPECT_EQ(last.summary.files_scanned, 3u + kRuns);
  EXPECT_GE(snapshot_count(v), 1u);
  auto cached = vault::load({.dir = v.root()});
  ASSERT_TRUE(cached) << cached.error().report();
  EXPECT_EQ(cached->counters.files_hashed, 0u);
}

// A store damaged by a crash never stops `index`: the vault is indexed
// and the run says, even without -v, that no snapshot was taken and why.
TEST(VaultReindex, ADamagedStoreWarnsThatNoSnapshotWasTaken) {
  Vault v;
  small_vault(v);
  reindex_ok({.open = {.dir = v.root()}});
  auto listed = history::list_existing_snapshots(v.root());
  ASSERT_TRUE(listed && listed->size() == 1u);
  // Cut every commit object of the store short.
  for (const auto& e : std::filesystem::recursive_directory_iterator(v.path(".skav/jj/objects"))) {
    if (!e.is_regular_file()) continue;
    std::string head = v.read(std::filesystem::relative(e.path(), v.root()).string());
    if (head.empty()) continue;
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::filesystem::resize_file(e.path(), 4);
  }
  v.write("Later.md", "# Later\n");
  std::vector<std::string> lines;
  const vault::ReindexReport r =
      reindex_ok({.open = {.dir = v.root(), .log = [&](std::string_view l) { lines.emplace_back(l); }}});
  EXPECT_EQ(r.summary.files_scanned, 4u);
  EXPECT_TRUE(r.search_rebuilt);
  ASSERT_TRUE(r.history && r.history->snapshot_error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[skav] warning: no snapshot was taken: ")) << lines[0];
  EXPECT_NE(lines[0].find("the snapshot store " + v.root() + "/.skav/jj is damaged"), std::string::npos) << lines[0];
  // The reads fail the same way.
  auto after = history::list_existing_snapshots(v.root());
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().report().find(v.root() + "/.skav/jj is damaged"), std::string::npos);
}

TEST(VaultOpen, AStateFolderThatLeadsOutOfTheVaultIsRefused) {
  for (const char* linked : {".skav", ".skav/jj", ".skav/history", ".skav/search"}) {
    Vault outside;
    Vault v;
    small_vault(v);
    std::filesystem::create_directories(std::filesystem::path(v.path(linked)).parent_path());
    std::filesystem::create_directory_symlink(outside.root(), v.path(linked));
    auto r = vault::reindex({.open = {.dir = v.root()}});
    ASSERT_FALSE(r) << linked;
    EXPECT_EQ(r.error().kind(), ErrorKind::Refused) << linked;
    EXPECT_TRUE(r.error().message().starts_with("refusing to use " + v.path(linked) + ": it resolves to "))
        << r.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(outside.root())) << linked;
  }
}

TEST(VaultDiff, AgainstTheSnapshotBeforeTheNewest) {
  Vault v;
  v.write("A.md", "[[B]]\n");
  v.write("B.md", "back to [[A]]\n");
  auto none = vault::diff_against_history(*vault::load({.dir = v.root()}), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(),
            (std::vector<std::string>{"opening jj workspace for diff", history::kNoHistoryMessage}));

  reindex_ok({.open = {.dir = v.root()}});
  // A new page linking twice to a missing one gives one dead-link pair.
  v.write("C.md", "[[X]] and again [[X]]\n");
  const vault::ReindexReport now = reindex_ok({.open = {.dir = v.root()}});
  auto report = vault::diff_against_history(now.vault, {});
  ASSERT_TRUE(report) << report.error().report();
  EXPECT_EQ(report->to.ref, "HEAD");
  EXPECT_EQ(report->pages_added, std::vector<std::string>{"C"});
  EXPECT_EQ(report->pages_removed, std::vector<std::string>{});
  EXPECT_EQ(report->links_added, (std::vector<history::LinkPair>{{"C", "X"}}));
  EXPECT_EQ(report->dead_links_added, (std::vector<history::LinkPair>{{"C", "X"}}));
  EXPECT_EQ(report->orphans_gained, std::vector<std::string>{"C"});

  auto only = vault::diff_against_history(now.vault, {.only = history::DiffCategory::Pages});
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->pages_added);
  EXPECT_FALSE(only->links_added);
}

TEST(VaultReindex, KeptProseIsTakenBackAsItWasOnce) {
  std::string long_prose;
  for (int i = 0; i < 4000; ++i) long_prose += fmt::format("word{} and more words, ", i % 37);
  const std::string kept[] = {"", "one line", std::string("nul\0inside\xff\xfe", 12), long_prose, long_prose + "!"};
  // Everything packed, everything plain, and a budget that runs out
  // between the two long texts.
  for (const std::size_t budget : {std::size_t{0}, vault::PageProse::kPlainBudget, long_prose.size() + 1}) {
    vault::PageProse prose(budget);
    for (std::size_t i = 0; i < std::size(kept); ++i) prose.keep(fmt::format("p{}.md", i), kept[i]);
    prose.keep("p1.md", "kept again");  // the later prose of a path wins
    for (std::size_t i = 0; i < std::size(kept); ++i) {
      const std::string path = fmt::format("p{}.md", i);
      const auto taken = prose.take(path);
      ASSERT_TRUE(taken) << path << " budget " << budget;
      EXPECT_EQ(*taken, i == 1 ? std::string("kept again") : kept[i]) << path << " budget " << budget;
      EXPECT_FALSE(prose.take(path)) << path;
    }
    EXPECT_FALSE(prose.take("never.md"));
  }
}

TEST(VaultReindex, ProseKeptAndTakenOnManyThreadsComesBackWhole) {
  // Pages kept by several threads at once while the plain budget runs out
  // part-way (so that keeps pack pages other threads kept), then taken by
  // several threads at once.
  constexpr int kThreads = 8;
  constexpr int kPages = 600;
  const auto text_of = [](int t, int i) {
    std::string out;
    for (int k = 0; k < 20 + i % 7; ++k) out += fmt::format("page {} of thread {} says {}. ", i, t, k);
    return out;
  };
  vault::PageProse prose(kThreads * kPages / 3 * text_of(0, 0).size());
  std::vector<std::thread> keepers;
  for (int t = 0; t < kThreads; ++t)
    keepers.emplace_back([&, t] {
      for (int i = 0; i < kPages; ++i) prose.keep(fmt::format("t{}/p{}.md", t, i), text_of(t, i));
    });
  for (std::thread& k : keepers) k.join();
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> takers;
  for (int t = 0; t < kThreads; ++t)
    takers.emplace_back([&, t] {
      // Each taker takes another thread's pages.
      const int from = (t + 1) % kThreads;
      for (int i = 0; i < kPages; ++i) {
        const std::string path = fmt::format("t{}/p{}.md", from, i);
        const auto taken = prose.take(path);
        if (!taken || *taken != text_of(from, i) || prose.take(path)) ++wrong[t];
      }
    });
  for (std::thread& k : takers) k.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace skav::testing
