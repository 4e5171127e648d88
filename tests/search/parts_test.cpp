// A build from nothing written on several threads and merged gives the
// index one writer gives: the same documents under the same ids, the same
// recorded state, and the same answers to every query, also after later
// updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <xapian.h>

#include "base/parallel.hpp"
#include "fixture.hpp"
#include "search_index/analyzer.hpp"
#include "search_index/index.hpp"
#include "whole_index.hpp"

namespace skav::search_test {
namespace {

constexpr std::size_t kOneWriter = static_cast<std::size_t>(-1);

// Everything a document holds, by document id.
struct PartsDoc {
  std::map<std::string, std::vector<Xapian::termpos>> terms;
  std::map<Xapian::valueno, std::string> values;
  std::string data;
  friend bool operator==(const PartsDoc&, const PartsDoc&) = default;
};

struct Snapshot {
  std::map<Xapian::docid, PartsDoc> docs;
  Xapian::docid last_id = 0;
  std::optional<std::string> state;
  // Per query: page name, path and the exact score of each match.
  std::vector<std::vector<std::tuple<std::string, std::string, double>>> answers;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

const std::vector<std::string> kQueries = {
    "apple",
    "apple banana",
    "\"banana cherry\"",
    "+apple -cherry",
    "cherry date elder",
    "fig OR grape",
    "\"apple apple\"",
    "設定",
    "code",
    "page_name:\"Note 5\"",
    "zebra",
    "elder -fig +grape",
    "note",
    "banana",
    "date \"grape fig\"",
};

Snapshot snapshot(const Vault& vault, const std::vector<std::string>& queries = kQueries) {
  Snapshot out;
  {
    const Xapian::Database db = whole_index(vault.root());
    for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
      const Xapian::Document d = db.get_document(*it);
      PartsDoc& doc = out.docs[*it];
      for (auto t = d.termlist_begin(); t != d.termlist_end(); ++t) {
        auto& positions = doc.terms[*t];
        for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) positions.push_back(*p);
      }
      for (auto v = d.values_begin(); v != d.values_end(); ++v) doc.values[v.get_valueno()] = *v;
      doc.data = d.get_data();
    }
    out.last_id = db.get_lastdocid();
  }
  auto opened = search_index::open_existing(vault.root());
  EXPECT_TRUE(opened && *opened);
  if (!opened || !*opened) return out;
  auto state = search_index::built_state(**opened);
  EXPECT_TRUE(state);
  if (state) out.state = *state;
  for (const std::string& q : queries) {
    auto matches = search_index::query(**opened, q, 10000);
    EXPECT_TRUE(matches) << q;
    auto& answer = out.answers.emplace_back();
    if (matches)
      for (const auto& m : *matches) answer.emplace_back(m.page_name, m.path, m.score);
  }
  return out;
}

// Pages of a few words from a small vocabulary, so that many scores tie,
// with code that is not prose and text of a script without spaces. Each
// file gets a fixed time, so that two vaults written alike fingerprint
// alike.
void write_at(const Vault& vault, const std::string& rel, const std::string& text, int second) {
  const_cast<Vault&>(vault).write(rel, text);
  std::filesystem::last_write_time(vault.root() + "/" + rel,
                                   std::filesystem::file_time_type(std::chrono::seconds(1'700'000'000 + second)));
}

void write_pages(const Vault& vault, int pages) {
  const char* words[] = {"apple", "banana", "cherry", "date", "elder", "fig", "grape"};
  for (int i = 0; i < pages; ++i) {
    std::string text = fmt::format("# Note {}\n\n", i);
    for (int w = 0; w < 3 + i % 5; ++w) text += fmt::format("{} ", words[(i * 3 + w * (i % 4 + 1)) % 7]);
    if (i % 6 == 0) text += "\n\n`code apple` 設定を変更する\n";
    text += "\n";
    write_at(vault, fmt::format("{}/Note {:03}.md", i % 3 == 0 ? "a" : "b", i), text, i);
  }
}

Result<search_index::BuildReport> build(const Vault& vault, std::size_t parallel_from,
                                        std::vector<std::size_t>* progress = nullptr, std::size_t parts = 0) {
  search_index::BuildOptions options{.parallel_from = parallel_from, .parts = parts};
  if (progress) options.progress = [progress](std::size_t done, std::size_t) { progress->push_back(done); };
  return search_index::update(vault.root(), vault.records(), fake_prose, options);
}

// Forty pages built in parts into three shards.
void build_in_shards(const Vault& vault) {
  write_pages(vault, 40);
  ASSERT_TRUE(build(vault, 1, nullptr, 3));
  auto dirs = search_index::database_dirs(vault.root());
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->size(), 3u);
}

// One writer's index, then the same vault's built in parts, then both
// updated alike after an edit, a deletion and a new page. Each shard sums
// a page's term weights in an order of its own, so the part counts include
// ones no small machine has cores for (scores once differed in the last
// bits from ten shards on, and tied pages swapped).
TEST(IndexParts, AnswerAsOneWriterDoesBeforeAndAfterUpdates) {
  const auto history = [](std::size_t parallel_from, std::size_t parts) {
    Vault vault;
    write_pages(vault, 60);
    std::vector<Snapshot> out;
    auto first = build(vault, parallel_from, nullptr, parts);
    EXPECT_TRUE(first) << first.error().report();
    if (first) {
      EXPECT_EQ(first->added, 60u);
    }
    out.push_back(snapshot(vault));
    // Built in parts, the index is their shards side by side.
    auto dirs = search_index::database_dirs(vault.root());
    EXPECT_TRUE(dirs);
    if (dirs) {
      EXPECT_EQ(dirs->size(), parallel_from == kOneWriter
                                  ? 1u
                                  : std::min<std::size_t>(parts ? parts : search_index::shards_for(60), 60));
    }
    write_at(vault, "b/Note 004.md", "# Note 4\n\napple zebra banana\n", 500);
    vault.remove("a/Note 009.md");
    write_at(vault, "c/New.md", "zebra cherry cherry\n", 501);
    auto second = build(vault, parallel_from, nullptr, parts);
    EXPECT_TRUE(second) << second.error().report();
    if (second) {
      EXPECT_EQ(second->replaced + second->deleted + second->added, 3u);
    }
    out.push_back(snapshot(vault));
    EXPECT_FALSE(std::filesystem::exists(search_index::index_dir(vault.root()) + ".build"));
    return out;
  };
  const std::vector<Snapshot> one = history(kOneWriter, 0);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].docs.size(), 60u);
  EXPECT_FALSE(one[0].answers[0].empty());
  for (std::size_t part_count : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{10},
                                 std::size_t{13}, std::size_t{16}}) {
    SCOPED_TRACE(fmt::format("{} parts", part_count));
    const std::vector<Snapshot> parts = history(1, part_count);
    ASSERT_EQ(parts.size(), 2u);
    for (std::size_t i = 0; i < one.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parts[i].docs, one[i].docs);
      EXPECT_EQ(parts[i].last_id, one[i].last_id);
      EXPECT_EQ(parts[i].state, one[i].state);
      for (std::size_t q = 0; q < kQueries.size(); ++q)
        EXPECT_EQ(parts[i].answers[q], one[i].answers[q]) << kQueries[q];
    }
  }
}

// A small vault's build in parts writes fewer shards than there are cores,
// none of them holding fewer than 256 pages or, where the pages' bytes are
// known, under a MiB of them, and packs a single one tight (its tables no
// larger than one writer leaves them).
TEST(IndexParts, ASmallVaultGetsFewShards) {
  const std::size_t cores = usable_cores();
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    std::size_t records;
    std::uint64_t bytes;  // 0: not known
    std::size_t shards;
  } cases[] = {{0, 0, 1},
               {1, 0, 1},
               {255, 0, 1},
               {511, 0, 1},
               {512, 0, std::min<std::size_t>(2, cores)},
               {256 * 7 + 9, 0, std::min<std::size_t>(7, cores)},
               {1000000, 0, cores},
               {1000000, 3 * kMiB + 5, std::min<std::size_t>(3, cores)},  // small pages
               {10000, 7 * kMiB, std::min<std::size_t>(7, cores)},
               {10000, 1000 * kMiB, std::min<std::size_t>(39, cores)},  // large pages: by count
               {600, kMiB / 2, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(search_index::shards_for(c.records, c.bytes), c.shards) << c.records << " " << c.bytes;

  const auto index_bytes = [](const Vault& vault) {
    std::uintmax_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(search_index::index_dir(vault.root())))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  };
  Vault one, parts;
  write_pages(one, 300);
  write_pages(parts, 300);
  ASSERT_TRUE(build(one, kOneWriter));
  ASSERT_TRUE(build(parts, 1));
  auto dirs = search_index::database_dirs(parts.root());
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->size(), 1u);
  EXPECT_LE(index_bytes(parts), index_bytes(one));
  const Snapshot a = snapshot(one), b = snapshot(parts);
  EXPECT_EQ(b.docs, a.docs);
  EXPECT_EQ(b.state, a.state);
  for (std::size_t q = 0; q < kQueries.size(); ++q) EXPECT_EQ(b.answers[q], a.answers[q]) << kQueries[q];
}

// The project's sample vaults, all in one, asked for their own words, word
// pairs and each page's first phrase.
TEST(IndexParts, SampleVaultsAnswerAsWithOneWriter) {
  Vault vault;
  const std::string samples = std::string(SKAV_SOURCE_DIR) + "/tests/commands/fixtures";
  std::filesystem::copy(samples, vault.root(), std::filesystem::copy_options::recursive);
  std::set<std::string> terms;
  std::vector<std::string> queries;
  for (const types::ParsedFile& f : vault.records()) {
    std::ifstream in(vault.root() + "/" + f.path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<search_index::Token> tokens;
    search_index::for_each_block_token(text, [&](std::string&& term, std::uint32_t position) {
      tokens.push_back({std::move(term), position});
    });
    for (const auto& t : tokens) terms.insert(t.term);
    // The first two neighbouring words: a phrase never spans two blocks.
    for (std::size_t k = 1; k < tokens.size(); ++k) {
      if (tokens[k].position != tokens[k - 1].position + 1) continue;
      queries.push_back(fmt::format("\"{} {}\"", tokens[k - 1].term, tokens[k].term));
      break;
    }
  }
  ASSERT_GT(terms.size(), 20u);
  std::string previous;
  std::size_t i = 0;
  for (const std::string& t : terms) {
    if (i++ % 3 != 0) continue;
    queries.push_back(t);
    if (!previous.empty()) queries.push_back(previous + " " + t);
    previous = t;
  }
  ASSERT_TRUE(build(vault, kOneWriter));
  const Snapshot one = snapshot(vault, queries);
  std::filesystem::remove_all(search_index::index_dir(vault.root()));
  ASSERT_TRUE(build(vault, 1));
  const Snapshot parts = snapshot(vault, queries);
  EXPECT_EQ(parts.docs, one.docs);
  EXPECT_EQ(parts.state, one.state);
  std::size_t answered = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    EXPECT_EQ(parts.answers[q], one.answers[q]) << queries[q];
    answered += one.answers[q].empty() ? 0 : 1;
  }
  EXPECT_GT(answered, queries.size() / 2);
}

// Of two failing records the earlier is reported, as one writer would;
// the index is left empty and valid, with no scratch files behind.
TEST(IndexParts, TheFirstFailureIsReportedAndNothingIsLeftBehind) {
  Vault vault;
  write_pages(vault, 40);
  auto records = vault.records();
  for (int i : {30, 7}) {
    types::ParsedFile gone;
    gone.path = fmt::format("gone{}.md", i);
    gone.page_name = fmt::format("gone{}", i);
    records.insert(records.begin() + i, gone);
  }
  for (std::size_t parallel_from : {kOneWriter, std::size_t{1}}) {
    SCOPED_TRACE(parallel_from);
    auto refused = search_index::update(vault.root(), records, fake_prose, {.parallel_from = parallel_from});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "reading gone7.md for indexing");
    auto opened = search_index::open_existing(vault.root());
    ASSERT_TRUE(opened && *opened);
    auto none = search_index::query(**opened, "apple", 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(std::filesystem::exists(search_index::index_dir(vault.root()) + ".build"));
  }
}

// The copies a build may start from before the load has finished keep
// exactly what a build reads: the same fingerprints, the same state and,
// in parts or with one writer, the same index as the whole records.
TEST(IndexParts, LightCopiesBuildTheIndexTheRecordsBuild) {
  Vault vault;
  write_pages(vault, 30);
  std::vector<types::ParsedFile> records = vault.records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    types::ParsedFile& f = records[i];
    if (i % 4 != 3) {
      f.file_merkle.emplace().root_hash.bytes[i % 32] = static_cast<std::uint8_t>(i + 1);
      f.file_merkle->sections.emplace_back();
    }
    f.links.emplace_back().target_page = "Note 1";
    f.diagnostics.emplace_back();
  }
  const std::vector<types::ParsedFile> light = search_index::index_records(records);
  ASSERT_EQ(light.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(light[i].path, records[i].path);
    EXPECT_EQ(search_index::fingerprint_of(light[i]), search_index::fingerprint_of(records[i]));
    EXPECT_TRUE(light[i].links.empty());
    if (light[i].file_merkle) {
      EXPECT_TRUE(light[i].file_merkle->sections.empty());
    }
  }
  EXPECT_EQ(search_index::state_of(light), search_index::state_of(records));
  for (std::size_t parallel_from : {kOneWriter, std::size_t{1}}) {
    SCOPED_TRACE(parallel_from);
    std::filesystem::remove_all(search_index::index_dir(vault.root()));
    ASSERT_TRUE(search_index::update(vault.root(), records, fake_prose, {.parallel_from = parallel_from}));
    const Snapshot whole = snapshot(vault);
    std::filesystem::remove_all(search_index::index_dir(vault.root()));
    ASSERT_TRUE(search_index::update(vault.root(), light, fake_prose, {.parallel_from = parallel_from}));
    EXPECT_EQ(snapshot(vault), whole);
  }
}

// A sharded index with a damaged part cannot be opened; an update that
// may replace damage builds it anew, to the index one writer builds.
TEST(IndexParts, DamagedShardsAreBuiltAnew) {
  Vault one;
  write_pages(one, 40);
  ASSERT_TRUE(build(one, kOneWriter));
  const Snapshot want = snapshot(one);
  struct Case {
    const char* what;
    void (*damage)(Vault&);
  };
  for (const Case& c : std::vector<Case>{
           {"a shard list of junk", [](Vault& v) { v.write(".skav/search/shards", "many\n"); }},
           {"a shard list of too many", [](Vault& v) { v.write(".skav/search/shards", "99\n"); }},
           {"a shard gone", [](Vault& v) { std::filesystem::remove_all(v.root() + "/.skav/search/1"); }},
           {"a shard's files emptied",
            [](Vault& v) {
              for (const auto& e : std::filesystem::directory_iterator(v.root() + "/.skav/search/1"))
                std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "junk";
            }},
       }) {
    SCOPED_TRACE(c.what);
    Vault vault;
    build_in_shards(vault);
    if (HasFatalFailure() || IsSkipped()) return;
    c.damage(vault);
    auto opened = search_index::open_existing(vault.root());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "opening search index at " + search_index::index_dir(vault.root()));
    auto rebuilt = search_index::update(vault.root(), vault.records(), fake_prose, {.replace_damaged = true});
    ASSERT_TRUE(rebuilt) << rebuilt.error().report();
    EXPECT_TRUE(rebuilt->recreated);
    EXPECT_EQ(rebuilt->added, 40u);
    EXPECT_EQ(snapshot(vault), want);
  }
}

// An update of a sharded index holds every shard: a second writer fails
// at once, and queries still answer meanwhile.
TEST(IndexParts, ASecondWriterOfShardsFailsAtOnce) {
  Vault vault;
  build_in_shards(vault);
  if (HasFatalFailure() || IsSkipped()) return;
  HeldProse held;
  std::thread first([&] {
    auto records = vault.records();
    records.back().page_name += "-renamed";
    EXPECT_TRUE(search_index::update(vault.root(), records, [&](std::string_view text) { return held(text); }, {}));
  });
  held.wait_until_held();
  auto second = search_index::update(vault.root(), vault.records(), fake_prose, {});
  auto opened = search_index::open_existing(vault.root());
  ASSERT_TRUE(opened && *opened);
  auto found = search_index::query(**opened, "apple", 100);
  held.release();
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "creating index writer");
  EXPECT_NE(second.error().chain().back().find("lock"), std::string::npos) << second.error().report();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->empty());
}

// The documents by the path value they hold (slot 1), and the answers as
// sets: a build from nothing numbers the documents anew, and tied matches
// come in id order.
struct ByPath {
  std::multimap<std::string, PartsDoc> docs;
  std::vector<std::multiset<std::tuple<std::string, std::string, double>>> answers;
  friend bool operator==(const ByPath&, const ByPath&) = default;
};
ByPath by_path(const Snapshot& s) {
  ByPath out;
  for (const auto& [id, doc] : s.docs) out.docs.emplace(doc.values.count(1) ? doc.values.at(1) : "", doc);
  for (const auto& a : s.answers) out.answers.emplace_back(a.begin(), a.end());
  return out;
}

std::string known_file(const Vault& vault) { return search_index::index_dir(vault.root()) + "/skav.records"; }

// Each change is taken from what the last build left beside the index,
// not from reading every stored document; the index it gives is, id for
// id, the one the full comparison gives from the same index, and answers
// as one built from nothing.
TEST(IndexParts, ChangesAnswerAsTheFullComparisonAndABuildFromNothing) {
  using Change = void (*)(Vault&);
  const std::vector<std::pair<const char*, Change>> changes = {
      {"one page edited", [](Vault& v) { write_at(v, "b/Note 004.md", "# Note 4\n\napple zebra banana\n", 500); }},
      {"nothing changed", [](Vault&) {}},
      {"a page added", [](Vault& v) { write_at(v, "c/New.md", "zebra cherry cherry\n", 501); }},
      {"a page removed", [](Vault& v) { v.remove("a/Note 009.md"); }},
      {"a page moved",
       [](Vault& v) {
         v.remove("b/Note 010.md");
         write_at(v, "a/Note 010.md", "# Note 10\n\nfig fig grape\n", 502);
       }},
      {"the added page edited back and forth",
       [](Vault& v) {
         write_at(v, "c/New.md", "elder\n", 503);
         write_at(v, "b/Note 004.md", "# Note 4\n\napple zebra banana\n", 504);
       }},
      {"several at once",
       [](Vault& v) {
         for (int i : {1, 2, 14, 25})
           write_at(v, fmt::format("b/Note {:03}.md", i), fmt::format("grape {}\n", i), 600 + i);
         v.remove("c/New.md");
         write_at(v, "d/Other.md", "banana date\n", 700);
       }},
  };
  for (std::size_t parallel_from : {kOneWriter, std::size_t{1}}) {
    SCOPED_TRACE(parallel_from);
    Vault vault;
    write_pages(vault, 40);
    ASSERT_TRUE(build(vault, parallel_from, nullptr, 3));
    for (const auto& [what, change] : changes) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(std::filesystem::exists(known_file(vault)));
      // The same index, compared in full.
      Vault full;
      std::filesystem::copy(
          vault.root(), full.root(),
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove(known_file(full));
      change(vault);
      change(full);
      const auto records = vault.records();
      auto fast = search_index::update(vault.root(), records, fake_prose, {.parallel_from = parallel_from, .parts = 3});
      ASSERT_TRUE(fast) << fast.error().report();
      auto slow = search_index::update(full.root(), records, fake_prose, {.parallel_from = parallel_from, .parts = 3});
      ASSERT_TRUE(slow) << slow.error().report();
      EXPECT_EQ(std::tie(fast->added, fast->replaced, fast->deleted, fast->kept),
                std::tie(slow->added, slow->replaced, slow->deleted, slow->kept));
      const Snapshot got = snapshot(vault);
      EXPECT_EQ(got, snapshot(full));
      Vault fresh;
      std::filesystem::copy(vault.root(), fresh.root(), std::filesystem::copy_options::recursive);
      std::filesystem::remove_all(search_index::index_dir(fresh.root()));
      ASSERT_TRUE(
          search_index::update(fresh.root(), records, fake_prose, {.parallel_from = parallel_from, .parts = 3}));
      EXPECT_EQ(by_path(got), by_path(snapshot(fresh)));
    }
  }
}

// A build stopped after some shards committed leaves them ahead of what
// the last complete build wrote beside the index; the next build sees it
// and compares every stored document, so the index still answers as one
// built from nothing. So does a file cut short or of junk.
TEST(IndexParts, WhatTheLastBuildLeftIsNotTrustedAfterAnotherCommit) {
  const std::vector<std::pair<const char*, void (*)(Vault&)>> cases = {
      {"a shard committed by a build that stopped",
       [](Vault& v) {
         // The new page's document, as the stopped build added it.
         Xapian::WritableDatabase shard(search_index::index_dir(v.root()) + "/1",
                                        Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
         Xapian::Document doc;
         doc.add_posting("zebra", 1);
         doc.add_value(0, "New");
         doc.add_value(1, "c/New.md");
         shard.add_document(doc);
         shard.commit();
       }},
      {"the file cut short",
       [](Vault& v) { std::filesystem::resize_file(known_file(v), std::filesystem::file_size(known_file(v)) / 2); }},
      {"the file of junk", [](Vault& v) { v.write(".skav/search/skav.records", std::string(4000, 'x')); }},
  };
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    Vault vault;
    build_in_shards(vault);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(std::filesystem::exists(known_file(vault)));
    damage(vault);
    write_at(vault, "c/New.md", "zebra cherry cherry\n", 501);
    write_at(vault, "b/Note 004.md", "# Note 4\n\napple zebra banana\n", 500);
    auto updated = build(vault, 1, nullptr, 3);
    ASSERT_TRUE(updated) << updated.error().report();
    Vault fresh;
    std::filesystem::copy(vault.root(), fresh.root(), std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(search_index::index_dir(fresh.root()));
    ASSERT_TRUE(search_index::update(fresh.root(), vault.records(), fake_prose, {.parallel_from = 1, .parts = 3}));
    const Snapshot got = snapshot(vault, {"zebra", "apple", "cherry"});
    EXPECT_EQ(by_path(got), by_path(snapshot(fresh, {"zebra", "apple", "cherry"})));
    EXPECT_EQ(got.docs.size(), 41u);
  }
}

// Progress counts every record once, in order, then the end.
TEST(IndexParts, ProgressCountsEachRecordOnce) {
  Vault vault;
  write_pages(vault, 25);
  std::vector<std::size_t> seen;
  ASSERT_TRUE(build(vault, 1, &seen));
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i <= 25; ++i) want.push_back(i);
  EXPECT_EQ(seen, want);
}

// Scratch left by a build that was stopped is cleared; a link put in its
// place is removed, never followed.
TEST(IndexParts, LeftoverScratchIsClearedAndLinksAreNotFollowed) {
  Vault vault;
  write_pages(vault, 12);
  TempDir outside;
  outside.write("keep.txt", "precious");
  const std::string scratch = search_index::index_dir(vault.root()) + ".build";
  std::filesystem::create_directories(std::filesystem::path(scratch).parent_path());
  std::filesystem::create_directory_symlink(outside.path(), scratch);
  ASSERT_TRUE(build(vault, 1));
  EXPECT_TRUE(std::filesystem::exists(outside.path() + "/keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(scratch)));

  std::filesystem::remove_all(search_index::index_dir(vault.root()));
  std::filesystem::create_directories(scratch + "/0");
  vault.write(".skav/search.build/0/junk", "left over");
  auto rebuilt = build(vault, 1);
  ASSERT_TRUE(rebuilt) << rebuilt.error().report();
  EXPECT_EQ(rebuilt->added, 12u);
  EXPECT_FALSE(std::filesystem::exists(scratch));
}

// The records handed to a streamed build out of order from several
// threads, as a walk hands them over.
void hand_over(search_index::StreamedBuild& build, const std::vector<types::ParsedFile>& records,
               std::size_t skipped = static_cast<std::size_t>(-1)) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 37 + 11) % order.size();
  ASSERT_EQ(std::set<std::size_t>(order.begin(), order.end()).size(), order.size());
  parallel_for(order.size(), 4, [&](std::size_t k) {
    if (order[k] != skipped) build.give(order[k], records[order[k]]);
  });
}

// Built while its records are still coming, the index is the one a build
// over the final records gives, in any number of parts, from kept prose or
// from the files; progress is said once the records are final, in order.
TEST(IndexParts, AStreamedBuildGivesTheIndexOfAWholeBuild) {
  Vault vault;
  write_pages(vault, 60);
  const std::vector<types::ParsedFile> records = vault.records();
  ASSERT_TRUE(build(vault, kOneWriter));
  const Snapshot want = snapshot(vault);
  ASSERT_EQ(want.docs.size(), 60u);
  for (const bool kept : {false, true}) {
    for (std::size_t parts : {std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(fmt::format("{} parts, prose {}", parts, kept ? "kept" : "read"));
      std::filesystem::remove_all(search_index::index_dir(vault.root()));
      std::vector<std::size_t> seen;
      search_index::BuildOptions options{
          .progress = [&](std::size_t done, std::size_t) { seen.push_back(done); }, .parallel_from = 1, .parts = parts};
      std::atomic<int> taken{0};
      if (kept)
        options.prose_of = [&](const types::ParsedFile& f) -> std::optional<std::string> {
          ++taken;
          std::ifstream in(vault.root() + "/" + f.path, std::ios::binary);
          const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          std::string prose;
          for (std::string_view slice : search_index::prose_slices(text, fake_prose(text))) prose += slice;
          return prose;
        };
      auto streamed = search_index::StreamedBuild::start(vault.root(), records.size(), fake_prose, options);
      ASSERT_TRUE(streamed);
      hand_over(*streamed, records);
      auto report = streamed->finish(records);
      ASSERT_TRUE(report);
      EXPECT_EQ(report->added, 60u);
      EXPECT_EQ(snapshot(vault), want);
      EXPECT_EQ(taken.load(), kept ? 60 : 0);
      EXPECT_FALSE(std::filesystem::exists(search_index::index_dir(vault.root()) + ".build"));
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), 60u);
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      EXPECT_EQ(std::set<std::size_t>(seen.begin(), seen.end()).size(), seen.size());
      // The index it left is current: an update over the same records keeps every document.
      auto again = build(vault, 1);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->kept, 60u);
    }
  }
}

// A streamed build that was not handed exactly the final records, that
// meets a record it cannot index, or that is dropped unfinished gives
// nothing and leaves neither an index nor scratch files; a build over the
// records then gives what it always did.
TEST(IndexParts, AStreamedBuildOfOtherRecordsLeavesNoTrace) {
  Vault vault;
  write_pages(vault, 40);
  const std::vector<types::ParsedFile> records = vault.records();
  ASSERT_TRUE(build(vault, kOneWriter));
  const Snapshot want = snapshot(vault);
  constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  struct Case {
    const char* what;
    std::size_t skipped;                              // a place never handed over
    void (*handed)(std::vector<types::ParsedFile>&);  // the records as handed over
    void (*final)(std::vector<types::ParsedFile>&);   // the records the load ends with
    bool finished;
  };
  const auto same = [](std::vector<types::ParsedFile>&) {};
  for (const Case& c : std::vector<Case>{
           {"a record never handed over", 17, same, same, true},
           {"a page renamed since", kAll, same, [](auto& r) { r[5].page_name += " renamed"; }, true},
           {"a page gone from the end", kAll, same, [](auto& r) { r.pop_back(); }, true},
           {"a page gone from the middle", kAll, same, [](auto& r) { r.erase(r.begin() + 3); }, true},
           {"a record the index refuses", kAll, [](auto& r) { r[9].path = "../outside.md"; },
            [](auto& r) { r[9].path = "../outside.md"; }, true},
           {"dropped unfinished", kAll, same, same, false},
       }) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(search_index::index_dir(vault.root()));
    std::vector<types::ParsedFile> handed = records, final = records;
    c.handed(handed);
    c.final(final);
    {
      auto streamed =
          search_index::StreamedBuild::start(vault.root(), handed.size(), fake_prose, {.parallel_from = 1, .parts = 3});
      ASSERT_TRUE(streamed);
      hand_over(*streamed, handed, c.skipped);
      if (c.finished) {
        EXPECT_FALSE(streamed->finish(final));
      }
    }
    EXPECT_FALSE(std::filesystem::exists(search_index::index_dir(vault.root())));
    EXPECT_FALSE(std::filesystem::exists(search_index::index_dir(vault.root()) + ".build"));
  }
  ASSERT_TRUE(build(vault, 1));
  EXPECT_EQ(snapshot(vault), want);
}

// Too few records, or one part, are not built while they come.
TEST(IndexParts, AStreamedBuildNeedsParts) {
  Vault vault;
  write_pages(vault, 10);
  EXPECT_FALSE(search_index::StreamedBuild::start(vault.root(), 10, fake_prose, {.parallel_from = 11, .parts = 3}));
  EXPECT_FALSE(search_index::StreamedBuild::start(vault.root(), 10, fake_prose, {.parallel_from = 1, .parts = 1}));
  EXPECT_TRUE(search_index::StreamedBuild::start(vault.root(), 10, fake_prose, {.parallel_from = 10, .parts = 2}));
  EXPECT_FALSE(std::filesystem::exists(search_index::index_dir(vault.root()) + ".build"));
}

// A reader who may not see some files searches an index of one, two or
// three shards as they would search one built without those files: the
// same pages, in the same order, with the same scores. The hidden files
// hold the queried words often, so that they would rank first and change
// every figure of the ranking if they counted.
TEST(IndexParts, UnseenFilesNeitherMatchNorCountOverAnyShards) {
  const auto fill = [](const Vault& vault, bool with_hidden) {
    write_pages(vault, 40);
    if (!with_hidden) return;
    for (const char* rel : {"a/Hidden 1.md", "b/Hidden 2.md", "b/Hidden 3.md"})
      write_at(vault, rel, "# Hidden\n\napple apple banana zebra zebra\n", 100);
  };
  const search_index::UnseenPaths unseen = {"a/Hidden 1.md", "b/Hidden 2.md", "b/Hidden 3.md"};
  const std::vector<std::string> queries = {"apple", "banana cherry", "zebra", "apple -fig", "\"apple banana\""};
  Vault bare;
  fill(bare, false);
  ASSERT_TRUE(build(bare, kOneWriter));
  const Snapshot expected = snapshot(bare, queries);
  for (const std::size_t parts : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("{} shards", parts));
    Vault vault;
    fill(vault, true);
    ASSERT_TRUE(build(vault, 1, nullptr, parts));
    auto dirs = search_index::database_dirs(vault.root());
    ASSERT_TRUE(dirs);
    ASSERT_EQ(dirs->size(), parts);
    auto opened = search_index::open_existing(vault.root());
    ASSERT_TRUE(opened && *opened);
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto matches = search_index::query(**opened, queries[q], 10000, unseen);
      ASSERT_TRUE(matches) << queries[q];
      std::vector<std::tuple<std::string, std::string, double>> got;
      for (const auto& m : *matches) got.emplace_back(m.page_name, m.path, m.score);
      EXPECT_EQ(got, expected.answers[q]) << queries[q];
    }
  }
}

}  // namespace
}  // namespace skav::search_test
