// The loader's two roads into the index cache (the summary beside
// index.json, and index.json itself) give the same reports, and a cache
// rewritten from lean records holds whole records.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/json/value.hpp"
#include "commands/vault_fixture.hpp"
#include "history/access.hpp"
#include "history/historical_index.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"
#include "vault/vault.hpp"

namespace skav::testing {
namespace {

// Pages with links of every form, a dead link, an orphan, a rule block and
// a broken wikilink for the syntax report.
void sample_vault(const Vault& v) {
  v.write("Home.md", "# Home\n\nSee [[Plan]], [[plan#Goals|the goals]] and ![[Missing]].\n\n- [[Notes/Daily]]\n");
  v.write("Plan.md", "# Plan\n\n## Goals\n\nBack to [[Home]]. ^g1\n\n```tvl\n(given (bird tweety))\n```\n");
  v.write("Notes/Daily.md", "# Daily\n\n[[Home^g1]] and [[Plan]] and [[]]\n");
  v.write("Lonely.md", "# Lonely\n\nNo one links here; [[Home]].\n");
  v.write("rules/base.tvl", "(normally r1 (bird ?x) (flies ?x))\n");
}

const std::vector<std::vector<std::string>> kReports = {
    {"links", "Home", "--depth", "2"},
    {"backlinks", "Home", "--context", "6"},
    {"links", "Plan", "--with-conclusions"},
    {"check"},
    {"stats"},
};

std::string summary_of(const Vault& v) { return v.path(".skav/index.summary"); }

long mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

TEST(IndexSummaryRoads, ReportsAreTheSameOnEveryRoad) {
  Vault v;
  sample_vault(v);
  ASSERT_EQ(v.json({"links", "Home"}).status, 0);  // writes the cache
  ASSERT_EQ(v.json({"links", "Home"}).status, 0);  // settles rounded times
  ASSERT_TRUE(v.exists(".skav/index.summary"));
  const long cache_time = mtime_ns(v.path(".skav/index.json"));
  const long summary_time = mtime_ns(summary_of(v));
  for (const auto& args : kReports) {
    for (bool json : {true, false}) {
      SCOPED_TRACE(args[0] + (json ? " --json" : " table"));
      const auto run = [&](std::vector<std::string> a) { return json ? v.json(std::move(a)) : v.table(std::move(a)); };
      const skav::testing::Run with_summary = run(args);
      std::vector<std::string> no_cache = args;
      no_cache.insert(no_cache.begin(), "--no-cache");
      const skav::testing::Run cold = run(no_cache);
      EXPECT_EQ(with_summary.out, cold.out);
      EXPECT_EQ(with_summary.err, cold.err);
      EXPECT_EQ(with_summary.status, cold.status);
    }
  }
  // Reading never rewrites either file.
  EXPECT_EQ(mtime_ns(v.path(".skav/index.json")), cache_time);
  EXPECT_EQ(mtime_ns(summary_of(v)), summary_time);

  // Without the summary the loader reads index.json, with the same results.
  const skav::testing::Run stats = v.json({"stats"});
  std::filesystem::remove(summary_of(v));
  const skav::testing::Run from_json = v.json({"stats"});
  EXPECT_EQ(from_json.out, stats.out);
  EXPECT_FALSE(v.exists(".skav/index.summary"));  // only a rewrite brings it back
}

// After a lean load that has to rewrite the cache, index.json holds the
// whole records a fresh scan gives, whether the summary could complete
// them or index.json had to.
TEST(IndexSummaryRoads, LeanLoadRewritesWholeRecords) {
  struct Case {
    const char* what;
    bool damage_rest;
  } cases[] = {{"summary completes", false}, {"damaged rest part, index.json completes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vault v;
    sample_vault(v);
    ASSERT_EQ(v.json({"links", "Home"}).status, 0);
    ASSERT_EQ(v.json({"links", "Home"}).status, 0);
    if (c.damage_rest) {
      std::string bytes = v.read(".skav/index.summary");
      bytes[bytes.size() - 2] ^= 0x10;
      v.write(".skav/index.summary", bytes);
    }
    v.set_mtime("Plan.md", 1700000000);  // touched: kept from the cache
    v.write("Lonely.md", "# Lonely\n\nNow [[Plan]] too.\n");
    const skav::testing::Run links = v.json({"links", "Home"});
    ASSERT_EQ(links.status, 0) << links.err;

    auto text = fs::read_file(v.path(".skav/index.json"));
    ASSERT_TRUE(text);
    auto stored = types::CacheIndex::read_sequentially(*text);
    ASSERT_TRUE(stored);
    auto fresh = vault::scan_vault(v.root(), {});
    ASSERT_TRUE(fresh);
    ASSERT_EQ(stored->files.size(), fresh->size());
    for (auto f : *fresh) {
      f.mtime = types::file_time_round_trip(f.mtime);
      EXPECT_EQ(stored->files.at(f.path), f) << f.path;
    }
    // The new summary matches the new index.json.
    auto summary = types::IndexSummary::open(v.root());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->document(types::RecordParts::Whole), *stored);
  }
}

// Index runs over a vault that keeps changing: each writes the index.json
// a run without the cache writes over the same pages and stores the state
// a fresh scan gives, and every past state answers as it did when it was
// the newest, through the states each later run adds on top of it.
TEST(IndexSummaryRoads, IncrementalRunsStoreWhatAFullRunStores) {
  Vault v;
  sample_vault(v);
  ASSERT_EQ(v.json({"index"}).status, 0);
  ASSERT_EQ(v.json({"index"}).status, 0);
  const std::vector<std::function<void()>> edits = {
      [&] { v.write("Lonely.md", "# Lonely\n\nNow [[Plan]] too.\n"); },
      [&] { v.set_mtime("Plan.md", 1700000000); },
      // Tags count in the graph export's size, which `stats` reports.
      [&] { v.write("Lonely.md", "---\ntags: [solo, quiet]\n---\n# Lonely\n\nNow [[Plan]] too.\n"); },
      [&] { v.write("New.md", "# New\n\n[[Home]] and [[Nowhere]]\n"); },
      [&] { std::filesystem::remove(v.path("Notes/Daily.md")); },
      [&] { v.write("Home.md", "# Home\n\nOnly [[New]] now.\n"); },
      [&] { v.write("Plan.md", "# Plan\n\n## Goals\n\nBack to [[Home]] and [[Lonely]]. ^g1\n"); },
  };
  const auto answers_at = [&](const std::string& at) {
    std::string out;
    for (std::vector<std::string> args : {std::vector<std::string>{"--at", at, "check"},
                                          {"--at", at, "links", "Plan"},
                                          {"--at", at, "links", "Plan", "--with-conclusions"},
                                          {"--at", at, "backlinks", "Home"}}) {
      const skav::testing::Run run = v.json(args);
      out += fmt::format("{}\n{}\n{}\n", run.status, run.out, run.err);
    }
    // `stats` also reports the history and the index cache as they are
    // now; the rest is the past state's.
    const skav::testing::Run stats = v.json({"--at", at, "stats"});
    auto value = json::from_text<json::Value>(stats.out);
    EXPECT_TRUE(value && value->is_object()) << stats.out;
    if (value && value->is_object()) {
      value->as_object().erase("history");
      value->as_object().erase("vault_content_hash");
      json::Writer w;
      json::write_value(w, *value);
      out += fmt::format("{}\n{}\n{}\n", stats.status, w.take(), stats.err);
    }
    return out;
  };
  std::vector<std::string> newest;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    edits[i]();
    const skav::testing::Run run = v.json({"index"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string incremental = v.read(".skav/index.json");
    ASSERT_EQ(v.json({"--no-cache", "index"}).status, 0);
    EXPECT_EQ(incremental, v.read(".skav/index.json"));
    if (i == 1) continue;  // a touch alone is no new state to snapshot

    const auto hash = types::cache::read_index_root_hash(v.root());
    ASSERT_TRUE(hash && *hash);
    const auto stored = history::historical_index::load(v.root(), **hash);
    ASSERT_TRUE(stored && *stored);
    auto fresh = vault::scan_vault(v.root(), {});
    ASSERT_TRUE(fresh);
    types::FileMap expected;
    for (auto f : *fresh) {
      f.mtime = types::file_time_round_trip(f.mtime);
      expected.insert_or_assign(f.path, std::move(f));
    }
    EXPECT_EQ(**stored, expected);
    newest.push_back(answers_at("HEAD"));
  }
  for (std::size_t i = 0; i < newest.size(); ++i) {
    const std::string at = fmt::format("HEAD~{}", newest.size() - 1 - i);
    EXPECT_EQ(answers_at(at), newest[i]) << at;
  }
  // Without the summaries beside the stored states, the states themselves
  // give the same answers.
  for (const auto& e : std::filesystem::directory_iterator(v.path(".skav/history")))
    if (e.path().extension() == ".summary") std::filesystem::remove(e.path());
  for (std::size_t i = 0; i < newest.size(); ++i) {
    const std::string at = fmt::format("HEAD~{}", newest.size() - 1 - i);
    EXPECT_EQ(answers_at(at), newest[i]) << at << " without summaries";
  }
}

// A whole load (the site build's) that saves after an edit copies the
// unchanged records from the summary it read them from, and stores what a
// full run stores: the same index.json, and a summary that answers alike.
TEST(IndexSummaryRoads, AWholeLoadStoresWhatAFullRunStores) {
  Vault v;
  sample_vault(v);
  ASSERT_EQ(v.json({"index"}).status, 0);
  const std::vector<std::function<void()>> edits = {
      [&] { v.write("Lonely.md", "# Lonely\n\nNow [[Plan]] too.\n"); },
      [&] { v.set_mtime("Plan.md", 1700000000); },
      [&] { v.write("New.md", "# New\n\n[[Home]] and [[Nowhere]]\n"); },
      [&] { std::filesystem::remove(v.path("Notes/Daily.md")); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    edits[i]();
    auto whole = vault::load({.dir = v.root()});
    ASSERT_TRUE(whole) << whole.error().report();
    const std::string written = v.read(".skav/index.json");
    // `stats` counts the snapshots, which the full run adds to.
    const auto answers_now = [&] {
      std::string out;
      for (const auto& args : kReports)
        if (args[0] != "stats") out += v.json(args).out;
      return out;
    };
    const std::string answers = answers_now();
    ASSERT_EQ(v.json({"--no-cache", "index"}).status, 0);
    EXPECT_EQ(written, v.read(".skav/index.json"));
    EXPECT_EQ(answers, answers_now());
  }
}

// The graph export size that `stats --at` reports counts the tags the page
// had then, whether today's file still has that text, was edited without
// a new index since, or was edited and indexed again.
TEST(IndexSummaryRoads, StatsAtAPastStateCountsThatStatesTags) {
  struct Case {
    const char* what;
    bool index_again;
    bool drop_summary;
  } cases[] = {{"edited, not indexed", false, false},
               {"edited and indexed", true, false},
               {"edited and indexed, no summary", true, true}};
  const auto graph_of = [](const skav::testing::Run& run) {
    auto value = json::from_text<json::Value>(run.out);
    const json::Value* graph = value && value->is_object() ? value->find("graph") : nullptr;
    if (!graph) return std::string("none: " + run.out + run.err);
    json::Writer w;
    json::write_value(w, *graph);
    return w.take();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vault v;
    v.write("Home.md", "---\ntags: [a]\n---\n# Home\n\n[[Other]]\n");
    v.write("Other.md", "---\ntags: [b]\n---\n# Other\n");
    ASSERT_EQ(v.json({"index"}).status, 0);
    const std::string then = graph_of(v.json({"stats"}));
    EXPECT_EQ(graph_of(v.json({"--at", "HEAD", "stats"})), then);  // unchanged since: read from disk

    v.write("Home.md", "---\ntags: [a, a-much-longer-tag]\n---\n# Home\n\n[[Other]]\n");
    v.set_mtime("Home.md", 1700000000);
    if (c.index_again) {
      ASSERT_EQ(v.json({"index"}).status, 0);
    }
    if (c.drop_summary) std::filesystem::remove(summary_of(v));
    const std::string at = c.index_again ? "HEAD~1" : "HEAD";
    EXPECT_EQ(graph_of(v.json({"--at", at, "stats"})), then);
    EXPECT_NE(graph_of(v.json({"stats"})), then);
  }
}

TEST(IndexSummaryRoads, BrokenIndexJsonFailsAsWithoutSummary) {
  Vault v;
  sample_vault(v);
  ASSERT_EQ(v.json({"links", "Home"}).status, 0);
  const std::string summary = v.read(".skav/index.summary");
  v.write(".skav/index.json", "{\"version\": 2, \"files\": [");
  const skav::testing::Run bare = v.table({"links", "Home"});
  v.write(".skav/index.summary", summary);
  const skav::testing::Run with_summary = v.table({"links", "Home"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(with_summary.status, bare.status);
  EXPECT_EQ(with_summary.err, bare.err);
  EXPECT_NE(bare.err.find("Error: "), std::string::npos);
}

}  // namespace
}  // namespace skav::testing
