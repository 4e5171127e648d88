// The compact state summaries beside the historical index files: their
// encoding, when readers trust them, how they fall back to the JSON file,
// and how pruning keeps the two together.
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/compress/compress.hpp"
#include "base/fs/state_file.hpp"
#include "fixture.hpp"
#include "history/core.hpp"
#include "history/historical_index.hpp"
#include "history/state_summary.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"

namespace skav::history {
namespace {

using namespace testing;
using types::ParsedFile;

// The fields a lean record keeps: all but the diagnostics, the Merkle
// leaves and the sections, with the time as the JSON form stores it.
ParsedFile lean(const ParsedFile& f) {
  ParsedFile out = f;
  out.diagnostics.clear();
  out.merkle_leaves.clear();
  out.mtime = types::file_time_round_trip(f.mtime);
  if (f.file_merkle) {
    types::FileMerkle m;
    m.root_hash = f.file_merkle->root_hash;
    out.file_merkle = m;
  }
  return out;
}

// A record with every field that a summary leaves out set as well.
ParsedFile full_record() {
  ParsedFile f = page("Ünïcode page", {"Target", "other"}, 7, "dir/Ünïcode page.md");
  f.links[0].raw_target = "target#Heading";
  f.links[0].heading = "Heading";
  f.links[0].alias = "alias";
  f.links[0].line = 70000;
  f.links[0].column = 3;
  f.links[1].is_embed = true;
  f.links[1].block_ref = "b1";
  f.mtime = types::file_time_from_unix(1'700'000'000, 5);
  f.tvl_blocks.push_back({f.path, f.page_name, 3, 5, "(given (bird tweety))"});
  f.diagnostics.push_back({types::DiagnosticLevel::Warning, "odd", f.path, 1, 2});
  types::MerkleLeaf leaf;
  leaf.start_line = 1;
  leaf.end_line = 2;
  f.merkle_leaves.push_back(leaf);
  leaf.tvl_hashes = types::TvlLeafHash{};
  f.merkle_leaves.push_back(leaf);
  f.file_merkle->sections.push_back({});
  return f;
}

TEST(StateSummary, TheStoredFormOfALargeStateUnpacksToItsPlainBytes) {
  // Enough records that the summary is packed over many pieces.
  std::vector<ParsedFile> records;
  for (int i = 0; i < 20000; ++i)
    records.push_back(page(fmt::format("Page {:05}", i), {fmt::format("Page {:05}", (i * 7) % 20000), "Elsewhere"}, i,
                           fmt::format("dir/Page {:05}.md", i)));
  std::vector<const ParsedFile*> files;
  for (const ParsedFile& f : records) files.push_back(&f);
  const summary::Stamp stamp{1, 2, 3, 4};
  const std::string plain = summary::encode(stamp, files);
  ASSERT_GT(plain.size(), std::size_t{3} << 19);  // pieces are about a megabyte each
  const std::string stored = summary::stored_form(stamp, files);
  ASSERT_TRUE(compress::is_zstd_frame(stored));
  auto unpacked = compress::zstd_decompress(stored, plain.size());
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_EQ(*unpacked, plain);
}

TEST(StateSummary, EncodesTheLeanFieldsAndRejectsDamage) {
  const ParsedFile f = full_record();
  const ParsedFile bare = page("Bare", {}, -1, "bare.fountain");
  summary::Stamp stamp{123, 456, 1'700'000'000, 999'999'999};
  std::string bytes = summary::encode(stamp, {&f, &bare});
  auto decoded = summary::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->stamp, stamp);
  ASSERT_EQ(decoded->files.size(), 2u);
  EXPECT_EQ(decoded->files[0], lean(f));
  EXPECT_EQ(decoded->files[1], lean(bare));
  EXPECT_FALSE(decoded->files[1].file_merkle);
  EXPECT_TRUE(decoded->complete);
  EXPECT_EQ(decoded->leaves, (std::vector<summary::LeafCounts>{{2, 1}, {0, 0}}));
  // A summary of the first form (no times, leaf counts, rule blocks or
  // link parts) still reads, as incomplete.
  bytes::Writer first;
  first.raw("SKAVHSM1");
  for (std::uint64_t v : {123, 456, 1'700'000'000, 999'999'999, 1}) first.varint(v);
  first.string("a.md");
  first.string("A");
  first.byte(0);
  first.varint(1);
  first.string("B");
  first.byte(0);
  first.varint(4);
  first.varint(9);
  auto old_form = summary::decode(first.out);
  ASSERT_TRUE(old_form.has_value());
  EXPECT_FALSE(old_form->complete);
  EXPECT_TRUE(old_form->leaves.empty());
  EXPECT_EQ(old_form->files, (std::vector<ParsedFile>{[] {
              ParsedFile a = page("A", {"B"}, -1, "a.md");
              a.links[0].line = 4;
              a.links[0].column = 9;
              return a;
            }()}));
  first.out[7] = '2';  // the same bytes do not read as the second form
  EXPECT_FALSE(summary::decode(first.out));
  // Read as a past state: names folded once, the rest left out.
  auto as_state = summary::decode_state(bytes);
  ASSERT_TRUE(as_state.has_value());
  EXPECT_EQ(as_state->records, state_records(decoded->files));
  EXPECT_EQ(as_state->records[0].page_folded, "ünïcode page");
  EXPECT_EQ(as_state->records[0].targets_folded, (std::vector<std::string>{"target", "other"}));

  EXPECT_TRUE(summary::decode(summary::encode(stamp, {}))->files.empty());
  // Every cut, a trailing byte, another magic: not a summary.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(summary::decode(bytes.substr(0, n))) << n;
    EXPECT_FALSE(summary::decode_state(bytes.substr(0, n))) << n;
  }
  EXPECT_FALSE(summary::decode(bytes + "x"));
  std::string other = bytes;
  other[7] = '9';
  EXPECT_FALSE(summary::decode(other));
  // A stored path that leaves the vault is refused, as the JSON reader does.
  const ParsedFile escaping = page("E", {}, -1, "../outside.md");
  EXPECT_FALSE(summary::decode(summary::encode(stamp, {&escaping})));
  const ParsedFile absolute = page("E", {}, -1, "/etc/passwd");
  EXPECT_FALSE(summary::decode(summary::encode(stamp, {&absolute})));
}

// States read through one pool hold a record once when its path, content
// hash, name and links agree, and a record of their own when anything differs.
TEST(StateSummary, StatesReadThroughOnePoolShareEqualRecords) {
  const summary::Stamp stamp{1, 2, 3, 4};
  const ParsedFile same = page("Same", {"Alpha", "Beta"}, 1);
  const ParsedFile edited_before = page("Edited", {"Alpha"}, 2);
  const ParsedFile edited_after = page("Edited", {"Gamma"}, 3);
  // Same path and content hash, other links (as another version might parse
  // them), and a longer list whose start matches.
  const ParsedFile relinked = page("Same", {"Alpha", "Delta"}, 1);
  const ParsedFile unhashed = page("Bare", {"Alpha"});
  auto pool = std::make_shared<RecordPool>();
  auto first = summary::decode_state(summary::encode(stamp, {&edited_before, &unhashed, &same}), pool);
  auto second = summary::decode_state(summary::encode(stamp, {&edited_after, &unhashed, &same}), pool);
  auto third = summary::decode_state(summary::encode(stamp, {&relinked}), pool);
  pool.reset();  // the states keep what they share alive
  ASSERT_TRUE(first && second && third);
  // Pooling changes what is held, never what is read.
  EXPECT_EQ(first->records, state_records({edited_before, unhashed, same}));
  EXPECT_EQ(second->records, state_records({edited_after, unhashed, same}));
  EXPECT_EQ(third->records, state_records({relinked}));
  EXPECT_EQ(&first->records[2], &second->records[2]);
  EXPECT_NE(&first->records[0], &second->records[0]);
  EXPECT_NE(&first->records[1], &second->records[1]);  // no content hash: never pooled
  EXPECT_NE(&third->records[0], &first->records[2]);
  EXPECT_EQ(third->records[0].targets_folded, (std::vector<std::string>{"alpha", "delta"}));
  // A copy owns its records.
  StateRecords copy = second->records;
  second.reset();
  EXPECT_EQ(copy, state_records({edited_after, unhashed, same}));
}

TEST(StateSummary, FoldsToMatchesFoldName) {
  for (std::string_view name : {"Page One", "page one", "ÜNÏCODE", "", "A-b_C 9"}) {
    EXPECT_TRUE(core::folds_to(name, core::fold_name(name))) << name;
  }
  EXPECT_FALSE(core::folds_to("Page", "pages"));
  EXPECT_FALSE(core::folds_to("Page", "paGe"));
  EXPECT_FALSE(core::folds_to("Ünï", "uni"));
}

// States are stored compact and compressed; a store written before holds
// them as pretty JSON, and both read back to the same records.
TEST(HistoricalIndexFile, CompressedAndOlderPlainFormsReadTheSame) {
  TempDir vault;
  const std::string key = hash_of(7);
  const std::vector<ParsedFile> records = {full_record(), page("B", {"Ünïcode page"}, 2)};
  ASSERT_TRUE(historical_index::save(100, vault.path(), key, records).has_value());
  const std::string file = historical_index::path(vault.path(), key);
  const std::string stored = fs::read_file(file).value();
  ASSERT_TRUE(compress::is_zstd_frame(stored));
  const std::string json = compress::zstd_decompress(stored, 1 << 24).value();
  EXPECT_EQ(json.find('\n'), std::string::npos);
  const auto from_new = historical_index::load(vault.path(), key);
  ASSERT_TRUE(from_new && *from_new);

  types::HistoricalIndex old;
  old.vault_root_hash = key;
  for (const ParsedFile& f : records) old.files.insert_or_assign(f.path, f);
  const std::string pretty = old.to_json().value();
  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"older pretty form", pretty, true},
      {"compact, uncompressed", json, true},
      {"compressed, cut short", stored.substr(0, stored.size() / 2), false},
      {"compressed, damaged", stored.substr(0, 4) + std::string(stored.size() - 4, '\x7f'), false},
  };
  for (const Case& c : cases) {
    write(file, c.bytes);
    auto loaded = historical_index::load(vault.path(), key);
    ASSERT_EQ(loaded.has_value(), c.loads) << c.what;
    if (c.loads) {
      EXPECT_EQ(**loaded, **from_new) << c.what;
    }
  }
}

TEST(StateSummary, SaveWritesOneAndReadersTrustItOnlyWhileItMatches) {
  TempDir vault;
  const std::string key = hash_of(1);
  const ParsedFile f = full_record();
  ASSERT_TRUE(historical_index::save(100, vault.path(), key, {f, page("B", {"Ünïcode page"}, 2)}).has_value());
  const std::string summary_file = historical_index::summary_path(vault.path(), key);
  ASSERT_TRUE(std::filesystem::exists(summary_file));

  auto loaded = historical_index::load_lean(vault.path(), key);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->size(), 2u);  // in path order, as the JSON map
  EXPECT_EQ((**loaded)[0], lean(page("B", {"Ünïcode page"}, 2)));
  EXPECT_EQ((**loaded)[1], lean(f));

  // The summary is what is read while it matches its JSON file...
  const std::string json_file = historical_index::path(vault.path(), key);
  const ParsedFile marker = page("FromSummary");
  write(summary_file, summary::encode(*summary::stamp_of(json_file), {&marker}));
  EXPECT_EQ((*historical_index::load_lean(vault.path(), key))->at(0).page_name, "FromSummary");

  // ...and not once the JSON file was rewritten by a writer that left the
  // summary as it was.
  write(json_file, R"({"version":2,"files":{"c.md":)" + *json::to_text(page("C"), json::Layout::Compact) +
                       R"(},"vault_root_hash":"x"})");
  auto fallback = historical_index::load_lean(vault.path(), key);
  ASSERT_TRUE(fallback && *fallback);
  ASSERT_EQ((*fallback)->size(), 1u);
  EXPECT_EQ((*fallback)->at(0).page_name, "C");

  // A damaged summary falls back too; the JSON file's own failures and
  // absences are those of `load`.
  write(summary_file, "garbage");
  EXPECT_EQ((*historical_index::load_lean(vault.path(), key))->at(0).page_name, "C");
  write(json_file, "{not json");
  EXPECT_FALSE(historical_index::load_lean(vault.path(), key).has_value());
  write(json_file, R"({"version":1,"files":{},"vault_root_hash":"x"})");
  EXPECT_EQ(*historical_index::load_lean(vault.path(), key), std::nullopt);
  std::filesystem::remove(json_file);
  EXPECT_EQ(*historical_index::load_lean(vault.path(), key), std::nullopt);
  // Something other than a file in its place is reported, not taken as absent.
  std::filesystem::create_directory(json_file);
  EXPECT_FALSE(historical_index::load_lean(vault.path(), key).has_value());
}

TEST(StateSummary, StoresWithoutSummariesGiveTheSameHistory) {
  TempDir with, without;
  std::vector<std::vector<ParsedFile>> states = {{page("A", {"B"}, 1), page("B", {}, 1)},
                                                 {page("A", {"B", "C"}, 2), page("B", {}, 1), page("C", {"a"}, 1)},
                                                 {page("A", {"C"}, 3), page("C", {"A"}, 1)}};
  std::vector<SnapshotInfo> snaps;
  for (int i = 0; i < 3; ++i) {
    for (const TempDir* d : {&with, &without})
      ASSERT_TRUE(historical_index::save(100, d->path(), hash_of(i), states[static_cast<std::size_t>(i)]).has_value());
    std::filesystem::remove(historical_index::summary_path(without.path(), hash_of(i)));
    snaps.insert(snaps.begin(), snap(fmt::format("z{}", i), fmt::format("2024-01-0{}T00:00:00Z", i + 1),
                                     "skav-snapshot vault_root_hash=" + hash_of(i)));
  }
  auto a = load_snapshot_files(snaps, with.path());
  auto b = load_snapshot_files(snaps, without.path());
  ASSERT_EQ(a.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(a[i] && b[i]);
    EXPECT_EQ(*a[i], *b[i]) << i;
  }
  time::DateTime now = at("2024-02-01T00:00:00Z");
  EXPECT_EQ(*core::vault_history(snaps, with.path(), std::nullopt, core::kNoLimit, now),
            *core::vault_history(snaps, without.path(), std::nullopt, core::kNoLimit, now));
  EXPECT_EQ(core::page_history("a", snaps, a, core::kNoLimit), core::page_history("a", snaps, b, core::kNoLimit));
  EXPECT_EQ(core::vault_timeline(snaps, with.path(), 100), core::vault_timeline(snaps, without.path(), 100));
  EXPECT_FALSE(core::vault_timeline(snaps, with.path(), 100).empty());
  auto base = core::load_diff_baseline(with.path(), snaps[1]);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(*base, *core::load_diff_baseline(without.path(), snaps[1]));
}

// A state stored under its root hash is not written again; records that
// differ under the same key (another parser's) are, and a state stored
// again is kept by pruning as if it had been rewritten.
TEST(HistoricalIndexFile, AStateAlreadyStoredIsNotWrittenAgain) {
  TempDir vault;
  const std::vector<ParsedFile> state = {page("A", {"B"}, 1), page("B", {}, 2)};
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), state).has_value());
  const std::string json_file = historical_index::path(vault.path(), hash_of(1));
  const auto first = summary::stamp_of(json_file);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), state).has_value());
  EXPECT_EQ(*summary::stamp_of(json_file), *first);

  const std::vector<ParsedFile> other = {page("A", {"C"}, 1), page("B", {}, 2)};
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), other).has_value());
  EXPECT_NE(*summary::stamp_of(json_file), *first);
  auto loaded = historical_index::load(vault.path(), hash_of(1));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->at("A.md").links.at(0).target_page, "C");

  // State 1 again after state 2: refreshed, so state 2 is the one pruned.
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(2), state).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the file system's clock tick
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), other).has_value());
  ASSERT_TRUE(historical_index::save(2, vault.path(), hash_of(3), state).has_value());
  EXPECT_TRUE(std::filesystem::exists(json_file));
  EXPECT_FALSE(std::filesystem::exists(historical_index::path(vault.path(), hash_of(2))));
  // The refreshed file's summary still matches it.
  auto bytes = fs::read_existing_state_file(historical_index::summary_path(vault.path(), hash_of(1)));
  ASSERT_TRUE(bytes.has_value());
  auto decoded = summary::decode(*bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->stamp, *summary::stamp_of(json_file));
}

// A state of many pages is stored as several frames side by side; joined
// they are the one compact document, byte for byte.
TEST(HistoricalIndexFile, ALargeStateIsTheSameDocumentInSeveralFrames) {
  for (int pages : {0, 1, 255, 256, 257, 600}) {
    SCOPED_TRACE(pages);
    TempDir vault;
    std::vector<ParsedFile> records;
    types::HistoricalIndex expected;
    expected.vault_root_hash = hash_of(1);
    for (int i = 0; i < pages; ++i) {
      records.push_back(page(fmt::format("P{:03}", i), {fmt::format("P{:03}", (i + 1) % pages)}, i % 200));
      expected.files.insert_or_assign(records.back().path, records.back());
    }
    records.push_back(full_record());
    expected.files.insert_or_assign(records.back().path, records.back());
    ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), records).has_value());
    const std::string stored = fs::read_file(historical_index::path(vault.path(), hash_of(1))).value();
    ASSERT_TRUE(compress::is_zstd_frame(stored));
    EXPECT_EQ(compress::zstd_decompress(stored, 1 << 26).value(), expected.to_compact_json().value());
    auto loaded = historical_index::load(vault.path(), hash_of(1));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->size(), records.size());
  }
}

// A save of a state already stored decides by the digest kept beside it
// while that digest was made for the state file as it is; a digest that
// is stale, damaged or missing sends it back to comparing the records, and
// none of these ever keeps other records under the key.
TEST(HistoricalIndexFile, TheKeptDigestDecidesOnlyWhileItMatchesTheStateFile) {
  const std::vector<ParsedFile> state = {page("A", {"B"}, 1), page("B", {}, 2)};
  const std::vector<ParsedFile> other = {page("A", {"C"}, 1), page("B", {}, 2)};
  struct Case {
    const char* name;
    std::function<void(const std::string& vault)> meddle;  // between the first save and the second
    const std::vector<ParsedFile>* second;
    bool rewritten;  // the second save writes the state file again
  };
  const auto digest_of = [](const std::string& vault) { return historical_index::digest_path(vault, hash_of(1)); };
  const std::vector<Case> cases = {
      {"same records", [](const std::string&) {}, &state, false},
      {"other records", [](const std::string&) {}, &other, true},
      {"digest gone", [&](const std::string& v) { std::filesystem::remove(digest_of(v)); }, &state, false},
      {"digest damaged", [&](const std::string& v) { write(digest_of(v), "SKAVHDG1 nonsense"); }, &state, false},
      {"digest of another state file",
       [&](const std::string& v) {
         // The other records' digest, kept for the file as it now is: the
         // records still decide.
         TempDir elsewhere;
         ASSERT_TRUE(historical_index::save(100, elsewhere.path(), hash_of(1), other).has_value());
         auto kept = fs::read_existing_state_file(digest_of(elsewhere.path()));
         ASSERT_TRUE(kept.has_value());
         write(digest_of(v), *kept);
       },
       &other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir vault;
    ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), state).has_value());
    EXPECT_TRUE(std::filesystem::exists(digest_of(vault.path())));
    const std::string json_file = historical_index::path(vault.path(), hash_of(1));
    const auto first = summary::stamp_of(json_file);
    ASSERT_TRUE(first.has_value());
    c.meddle(vault.path());
    ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), *c.second).has_value());
    EXPECT_EQ(*summary::stamp_of(json_file) != *first, c.rewritten);
    auto loaded = historical_index::load(vault.path(), hash_of(1));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->at("A.md").links.at(0).target_page, c.second->at(0).links.at(0).target_page);
    // Whatever the second save found, it leaves a digest that lets the
    // next save of the same records decide without them.
    const auto before_third = summary::stamp_of(json_file);
    ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), *c.second).has_value());
    EXPECT_EQ(*summary::stamp_of(json_file), *before_third);
  }
}

TEST(StateSummary, PruningTakesAFilesSummaryWithIt) {
  TempDir vault;
  const std::string dir = vault / ".skav/history";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(i), {page("A")}).has_value());
    std::string p = historical_index::path(vault.path(), hash_of(i));
    struct utimbuf t {
      static_cast<time_t>(1'000'000 + i), static_cast<time_t>(1'000'000 + i)
    };
    ::utime(p.c_str(), &t);
  }
  // A summary left without its JSON file, and files of other names.
  write(historical_index::summary_path(vault.path(), hash_of(50)), "x");
  write(historical_index::digest_path(vault.path(), hash_of(51)), "x");
  write(dir + "/notes.txt", "x");
  write(dir + "/.summary", "x");
  ASSERT_TRUE(historical_index::save(2, vault.path(), hash_of(9), {page("A")}).has_value());
  for (int gone : {0, 1, 50, 51}) {
    EXPECT_FALSE(std::filesystem::exists(historical_index::path(vault.path(), hash_of(gone)))) << gone;
    EXPECT_FALSE(std::filesystem::exists(historical_index::summary_path(vault.path(), hash_of(gone)))) << gone;
    EXPECT_FALSE(std::filesystem::exists(historical_index::digest_path(vault.path(), hash_of(gone)))) << gone;
  }
  for (int kept : {2, 9}) {
    EXPECT_TRUE(std::filesystem::exists(historical_index::path(vault.path(), hash_of(kept)))) << kept;
    EXPECT_TRUE(std::filesystem::exists(historical_index::summary_path(vault.path(), hash_of(kept)))) << kept;
    EXPECT_TRUE(std::filesystem::exists(historical_index::digest_path(vault.path(), hash_of(kept)))) << kept;
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.summary"));
}

// Consecutive states that share most pages: each later one stores only
// what changed, yet every state reads back whole, whether its bases are
// there or pruned away, and the chain of bases stays short.
// A lean read that keeps the links apart gives the same records without
// their links, and the same links through its table.
void expect_split_links(const std::string& root, const std::string& key, const std::vector<ParsedFile>& expected) {
  auto split = historical_index::load_lean_state(root, key, true);
  ASSERT_TRUE(split && *split && (*split)->links) << key;
  const auto& state = **split;
  ASSERT_EQ(state.files.size(), expected.size());
  ASSERT_EQ(state.link_ranges.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ParsedFile without = expected[i];
    without.links.clear();
    EXPECT_EQ(state.files[i], without) << key << " " << i;
    std::vector<types::WikiLink> links;
    state.links->for_each(state.link_ranges[i], [&](const types::WikiLinkView& v) {
      types::WikiLink l;
      l.target_page = v.target_page;
      l.raw_target = v.raw_target;
      if (v.heading) l.heading.emplace(*v.heading);
      if (v.block_ref) l.block_ref.emplace(*v.block_ref);
      if (v.alias) l.alias.emplace(*v.alias);
      l.is_embed = v.is_embed;
      l.line = v.line;
      l.column = v.column;
      links.push_back(std::move(l));
    });
    EXPECT_EQ(links, expected[i].links) << key << " " << i;
  }
}

TEST(HistoricalIndexFile, SplitLinksKeepHeadingsAliasesAndEmbeds) {
  // A whole state read from its summary, one stored as its changes, and
  // one read from the state file alone (its summary gone).
  TempDir vault;
  std::vector<ParsedFile> state = {full_record(), page("B", {"Ünïcode page"}, 2)};
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), state).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state[0].links[1].alias = "changed";
  state[0].file_merkle->root_hash.bytes[0] ^= 1;  // the page's text changed with it
  state.push_back(page("C", {"B", "B"}, 3));
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(2), state).has_value());
  std::vector<ParsedFile> expected;
  for (const ParsedFile& f : state) expected.push_back(lean(f));
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  expect_split_links(vault.path(), hash_of(2), expected);
  std::filesystem::remove(historical_index::summary_path(vault.path(), hash_of(1)));
  expect_split_links(vault.path(), hash_of(2), expected);
}

// The records as a state reads them back whole.
types::FileMap whole(const std::vector<ParsedFile>& files) {
  types::FileMap m;
  for (const ParsedFile& f : files) {
    ParsedFile r = f;
    r.mtime = types::file_time_round_trip(r.mtime);
    m.insert_or_assign(r.path, std::move(r));
  }
  return m;
}

TEST(HistoricalIndexFile, LaterStatesStoreTheirChangesAndReadBackWhole) {
  TempDir vault;
  std::vector<ParsedFile> state;
  for (int i = 0; i < 40; ++i) state.push_back(page(fmt::format("P{}", i), {"P0"}, i));
  std::vector<std::vector<ParsedFile>> states;
  for (int s = 0; s < 24; ++s) {
    if (s > 0) {
      state[static_cast<std::size_t>(s)] = page(fmt::format("P{}", s), {"P1", "P2"}, 1000 + s);
      state[static_cast<std::size_t>(s + 1)].mtime = types::file_time_from_unix(1'800'000'000 + s, 300);
    }
    if (s == 5) state.pop_back();  // a page that went away
    if (s == 6) state.push_back(page("New", {}, 77));
    states.push_back(state);
    ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(s), state).has_value()) << s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // past the file system's clock tick
  }
  // The lean read of a state is its whole records cut down, whichever
  // road it takes.
  const auto expect_lean = [&](int s) {
    auto lean_state = historical_index::load_lean_state(vault.path(), hash_of(s));
    ASSERT_TRUE(lean_state && *lean_state) << s;
    std::vector<ParsedFile> expected;
    for (const auto& [p, f] : whole(states[static_cast<std::size_t>(s)])) expected.push_back(lean(f));
    EXPECT_EQ((*lean_state)->files, expected) << s;
    expect_split_links(vault.path(), hash_of(s), expected);
  };
  const std::uintmax_t first_size = std::filesystem::file_size(historical_index::path(vault.path(), hash_of(0)));
  for (int s = 0; s < 24; ++s) {
    auto loaded = historical_index::load(vault.path(), hash_of(s));
    ASSERT_TRUE(loaded && *loaded) << s;
    EXPECT_EQ(**loaded, whole(states[static_cast<std::size_t>(s)])) << s;
    expect_lean(s);
    // A state stored as its changes reads through its base and keeps no
    // summary of its own.
    EXPECT_EQ(std::filesystem::exists(historical_index::summary_path(vault.path(), hash_of(s))), s == 0) << s;
    if (s == 1) {
      EXPECT_LT(std::filesystem::file_size(historical_index::path(vault.path(), hash_of(s))), first_size);
    }
  }
  // Read together, as the history queries do, every state is the same.
  std::vector<SnapshotInfo> snaps;
  for (int s = 23; s >= 0; --s)
    snaps.push_back(snap(fmt::format("z{}", s), "2024-01-01T00:00:00Z", "skav-snapshot vault_root_hash=" + hash_of(s)));
  const SnapshotStates together = load_snapshot_files(snaps, vault.path());
  for (int s = 0; s < 24; ++s) {
    const State& state = together[static_cast<std::size_t>(23 - s)];
    ASSERT_TRUE(state) << s;
    EXPECT_EQ(*state, state_records(*historical_index::load_lean(vault.path(), hash_of(s)).value())) << s;
  }
  // Pruning to the newest few keeps them readable without their bases.
  ASSERT_TRUE(historical_index::save(3, vault.path(), hash_of(99), state).has_value());
  for (int s : {22, 23}) {
    auto loaded = historical_index::load(vault.path(), hash_of(s));
    ASSERT_TRUE(loaded && *loaded) << s;
    EXPECT_EQ(**loaded, whole(states[static_cast<std::size_t>(s)])) << s;
    expect_lean(s);
    EXPECT_FALSE(std::filesystem::exists(historical_index::path(vault.path(), hash_of(s - 3)))) << s;
  }
  // A damaged delta is an error; one whose base is gone is not cached.
  const std::string last = historical_index::path(vault.path(), hash_of(99));
  const std::string bytes = fs::read_file(last).value();
  ASSERT_EQ(bytes.substr(0, 8), "SKAVHSD2");
  write(last, bytes.substr(0, bytes.size() - 5));
  EXPECT_FALSE(historical_index::load(vault.path(), hash_of(99)).has_value());
  EXPECT_FALSE(historical_index::load_lean_state(vault.path(), hash_of(99)).has_value());
  std::filesystem::remove(historical_index::path(vault.path(), hash_of(23)));
  write(last, bytes);
  auto orphan = historical_index::load(vault.path(), hash_of(99));
  ASSERT_TRUE(orphan.has_value());
  EXPECT_FALSE(orphan->has_value());
  auto lean_orphan = historical_index::load_lean_state(vault.path(), hash_of(99));
  ASSERT_TRUE(lean_orphan.has_value());
  EXPECT_FALSE(lean_orphan->has_value());
}

// A store written before holds deltas that list every kept record with
// its time, and summaries of the first form beside every state: both read
// as they did, whole and lean, and a new state goes on top of them.
TEST(HistoricalIndexFile, DeltasOfTheFirstFormStillRead) {
  TempDir vault;
  const std::vector<ParsedFile> base = {page("A", {"B"}, 1), page("B", {}, 2), page("C", {}, 3)};
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), base).has_value());
  // B kept with a new time, C gone, A changed, D new.
  ParsedFile b = base[1];
  b.mtime = types::file_time_from_unix(1'800'000'000, 700);
  const std::vector<ParsedFile> next = {page("A", {"D"}, 9), b, page("D", {"A"}, 4)};
  types::HistoricalIndex changed;
  changed.vault_root_hash = hash_of(2);
  for (const ParsedFile& f : {next[0], next[2]}) changed.files.insert_or_assign(f.path, f);
  bytes::Writer body;
  body.varint(1);
  body.string("B.md");
  const double seconds = types::file_time_to_seconds(b.mtime);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  body.u64(bits);
  body.string(changed.to_compact_json().value());
  bytes::Writer delta;
  delta.raw("SKAVHSD1");
  delta.varint(1);
  delta.string(hash_of(1));
  delta.raw(compress::zstd_compress(body.out, 3).value());
  const std::string file = historical_index::path(vault.path(), hash_of(2));
  write(file, delta.out);

  types::FileMap expected;
  for (ParsedFile f : next) {
    f.mtime = types::file_time_round_trip(f.mtime);
    expected.insert_or_assign(f.path, f);
  }
  auto loaded = historical_index::load(vault.path(), hash_of(2));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, expected);
  std::vector<ParsedFile> lean_expected;
  for (const auto& [p, f] : expected) lean_expected.push_back(lean(f));
  auto lean_state = historical_index::load_lean_state(vault.path(), hash_of(2));
  ASSERT_TRUE(lean_state && *lean_state);
  EXPECT_EQ((*lean_state)->files, lean_expected);
  const auto together =
      load_snapshot_files({snap("z2", "2024-01-02T00:00:00Z", "skav-snapshot vault_root_hash=" + hash_of(2)),
                           snap("z1", "2024-01-01T00:00:00Z", "skav-snapshot vault_root_hash=" + hash_of(1))},
                          vault.path());
  ASSERT_TRUE(together[0]);
  EXPECT_EQ(*together[0], state_records(lean_expected));

  // A summary of the first form beside it (as older stores kept for
  // every state) is what the history queries read while it matches.
  bytes::Writer first;
  first.raw("SKAVHSM1");
  const auto stamp = *summary::stamp_of(file);
  for (std::uint64_t v : {stamp.size, stamp.inode, static_cast<std::uint64_t>(stamp.mtime_sec),
                          std::uint64_t{stamp.mtime_nsec}, std::uint64_t{1}})
    first.varint(v);
  first.string("Z.md");
  first.string("Z");
  first.byte(0);
  first.varint(0);
  write(historical_index::summary_path(vault.path(), hash_of(2)), first.out);
  auto state = historical_index::load_state(vault.path(), hash_of(2));
  ASSERT_TRUE(state && *state);
  ASSERT_EQ((*state)->size(), 1u);
  EXPECT_EQ((**state)[0].page_name, "Z");
  // The lean read needs fields that form lacks, and takes the delta.
  EXPECT_EQ((*historical_index::load_lean_state(vault.path(), hash_of(2)))->files, lean_expected);

  // The next state is stored as its change from the old delta. The save
  // drops the summary beside that delta, and gives the whole state at the
  // root of the chain one that the lean reads can use in place of the
  // damaged one it has.
  const std::string root_summary = historical_index::summary_path(vault.path(), hash_of(1));
  write(root_summary, "damaged");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // past the file system's clock tick
  std::vector<ParsedFile> third = next;
  third.push_back(page("E", {}, 5));
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(3), third).has_value());
  const std::string stored = fs::read_file(historical_index::path(vault.path(), hash_of(3))).value();
  EXPECT_EQ(stored.substr(0, 8), "SKAVHSD2");
  EXPECT_FALSE(std::filesystem::exists(historical_index::summary_path(vault.path(), hash_of(2))));
  auto healed = summary::decode(fs::read_file(root_summary).value());
  ASSERT_TRUE(healed.has_value());
  EXPECT_TRUE(healed->complete);
  EXPECT_EQ(healed->stamp, *summary::stamp_of(historical_index::path(vault.path(), hash_of(1))));
  auto third_loaded = historical_index::load(vault.path(), hash_of(3));
  ASSERT_TRUE(third_loaded && *third_loaded);
  expected.insert_or_assign("E.md", page("E", {}, 5));
  EXPECT_EQ(**third_loaded, expected);
}

// The newest state kept as a link to the index summary the cache wrote for
// it, and the states before it as changes from newer ones.
namespace linked {

types::Hash32 hash32_of(int n) {
  types::Hash32 h;
  h.bytes[31] = static_cast<std::uint8_t>(n & 0xff);
  h.bytes[30] = static_cast<std::uint8_t>(n >> 8);
  return h;
}

// Writes the index cache of `state` as the index command does, with
// hash_of(n) as its root hash.
void write_cache(const std::string& root, const std::vector<ParsedFile>& state, int n) {
  ASSERT_TRUE(types::CacheIndex::save(root, state, [n](const auto&) { return hash32_of(n); }).has_value()) << n;
  ASSERT_EQ(types::IndexSummary::open(root)->vault_root_hash(), hash_of(n));
}

historical_index::IndexSummarySource cache_of(const std::string& root) {
  return [root] { return std::optional<std::string>(types::IndexSummary::file_path(root)); };
}

bool is_link(const std::string& root, int n) {
  auto head = fs::read_file_head(historical_index::path(root, hash_of(n)), 8);
  return head && *head == "SKAVHSL1";
}

std::size_t count_with(const std::string& dir, std::string_view ext) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ext;
  return n;
}

// Every state reads back as it was saved, whole, lean and together.
using States = std::map<int, std::vector<ParsedFile>>;  // by the n of hash_of(n)

void expect_states(const std::string& root, const States& states) {
  std::vector<SnapshotInfo> snaps;
  std::vector<int> keys;
  for (auto it = states.rbegin(); it != states.rend(); ++it) {
    const int n = it->first;
    const int s = n;
    auto loaded = historical_index::load(root, hash_of(n));
    ASSERT_TRUE(loaded && *loaded) << s;
    EXPECT_EQ(**loaded, whole(it->second)) << s;
    std::vector<ParsedFile> expected;
    for (const auto& [p, f] : whole(it->second)) expected.push_back(lean(f));
    auto lean_state = historical_index::load_lean_state(root, hash_of(n));
    ASSERT_TRUE(lean_state && *lean_state) << s;
    EXPECT_EQ((*lean_state)->files, expected) << s;
    expect_split_links(root, hash_of(n), expected);
    auto records = historical_index::load_state(root, hash_of(n));
    ASSERT_TRUE(records && *records) << s;
    EXPECT_EQ(**records, state_records(expected)) << s;
    snaps.push_back(snap(fmt::format("z{}", s), "2024-01-01T00:00:00Z", "skav-snapshot vault_root_hash=" + hash_of(n)));
    keys.push_back(n);
  }
  const SnapshotStates together = load_snapshot_files(snaps, root);
  for (std::size_t i = 0; i < snaps.size(); ++i) {
    ASSERT_TRUE(together[i]) << keys[i];
    EXPECT_EQ(*together[i], *historical_index::load_state(root, hash_of(keys[i])).value()) << keys[i];
  }
}

// The state after `s` edits of a 40-page vault.
std::vector<ParsedFile> edited(std::vector<ParsedFile> state, int s) {
  const auto i = static_cast<std::size_t>(s % 39);
  state[i] = page(fmt::format("P{}", i), {"P1", fmt::format("P{}", s)}, 1000 + s);
  state[i + 1].mtime = types::file_time_from_unix(1'800'000'000 + s, 300);
  if (s == 5) state.pop_back();  // a page that went away
  if (s == 6) state.push_back(page("New", {}, 77));
  return state;
}

std::vector<ParsedFile> first_state() {
  std::vector<ParsedFile> state;
  for (int i = 0; i < 40; ++i) state.push_back(page(fmt::format("P{}", i), {"P0"}, i));
  state[3] = full_record();
  return state;
}

}  // namespace linked

TEST(HistoricalIndexFile, TheNewestStateIsTheIndexSummaryAndEarlierOnesChangesFromIt) {
  using namespace linked;
  TempDir vault;
  const std::string dir = vault.path() + "/.skav/history";
  States states;
  std::vector<ParsedFile> state = first_state();
  // Past the longest chain of bases, so that one state on the way is made
  // whole; one state saved without the cache (as `watch` does) goes on top
  // of the linked one as its change.
  for (int s = 0; s < 40; ++s) {
    if (s > 0) state = edited(state, s);
    states[s] = state;
    write_cache(vault.path(), state, s);
    const bool by_cache = s != 12;
    ASSERT_TRUE(
        historical_index::save(100, vault.path(), hash_of(s), state, {}, by_cache ? cache_of(vault.path()) : nullptr)
            .has_value())
        << s;
    EXPECT_EQ(is_link(vault.path(), s), by_cache) << s;
    // One summary is kept alive, the cache's own.
    EXPECT_EQ(count_with(dir, ".isum"), 1u) << s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // past the file system's clock tick
  }
  expect_states(vault.path(), states);
  // The history holds the records once, beside the cache's summary: no
  // state but the newest is whole, and one made whole on the way.
  std::size_t whole_states = 0;
  for (int s = 0; s < 40; ++s) {
    const std::string bytes = fs::read_file(historical_index::path(vault.path(), hash_of(s))).value();
    whole_states += !bytes.starts_with("SKAVHSD") && !bytes.starts_with("SKAVHSL1");
  }
  EXPECT_EQ(whole_states, 1u);
  // A linked state reads through the summary it is linked to: only the
  // whole one has a summary beside it.
  EXPECT_EQ(count_with(dir, ".summary"), 1u);

  // The cache replacing or dropping its summary changes no state.
  write_cache(vault.path(), first_state(), 500);
  expect_states(vault.path(), states);
  std::filesystem::remove(types::IndexSummary::file_path(vault.path()));
  std::filesystem::remove(types::CacheIndex::file_path(vault.path()));
  expect_states(vault.path(), states);

  // A summary of other records, or of other times, is not linked.
  std::vector<ParsedFile> next = edited(state, 40);
  write_cache(vault.path(), next, 41);
  next[0].mtime = types::file_time_from_unix(1'900'000'000, 0);
  states[41] = next;
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(41), next, {}, cache_of(vault.path())).has_value());
  EXPECT_FALSE(is_link(vault.path(), 41));
  expect_states(vault.path(), states);

  // Pruning keeps what the kept states read through.
  const std::vector<ParsedFile> newest = edited(next, 42);
  write_cache(vault.path(), newest, 42);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(historical_index::save(2, vault.path(), hash_of(42), newest, {}, cache_of(vault.path())).has_value());
  EXPECT_EQ(count_with(dir, ".json"), 2u);
  EXPECT_EQ(count_with(dir, ".isum"), 1u);
  expect_states(vault.path(), {{41, next}, {42, newest}});
}

// A save told which records are the ones of the summary the previous
// state is linked to reads only the others back from it: the changes it
// stores are byte for byte those of a save told nothing, and flags given
// for some other summary file are not trusted.
TEST(HistoricalIndexFile, RecordsKnownUnchangedGiveTheSameChanges) {
  using namespace linked;
  enum class Hint { None, Right, OtherFile };
  std::map<Hint, TempDir> vaults;
  for (Hint hint : {Hint::None, Hint::Right, Hint::OtherFile}) {
    const std::string root = vaults[hint].path();
    std::vector<ParsedFile> before, state = first_state();
    for (int s = 0; s < 12; ++s) {
      if (s > 0) state = edited(state, s);
      // What the load read its records from, held open as the load holds it.
      std::optional<types::IndexSummary> read = types::IndexSummary::open(root);
      std::map<std::string, const ParsedFile*> old;
      for (const ParsedFile& f : before) old[f.path] = &f;
      types::SummaryRecords kept;
      for (const ParsedFile& f : state) {
        const auto it = old.find(f.path);
        kept.same.push_back(hint == Hint::OtherFile || (it != old.end() && *it->second == f));
      }
      write_cache(root, state, s);
      const auto id = hint == Hint::OtherFile ? fs::file_identity(types::IndexSummary::file_path(root))
                      : read                  ? read->file_identity()
                                              : std::nullopt;
      if (id) {
        kept.device = id->device;
        kept.inode = id->inode;
      }
      ASSERT_TRUE(historical_index::save(100, root, hash_of(s), state, {}, cache_of(root), nullptr,
                                         hint == Hint::None || !id ? nullptr : &kept)
                      .has_value())
          << s;
      before = state;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // past the file system's clock tick
    }
  }
  for (int s = 0; s < 12; ++s) {
    const auto stored = [&](Hint hint) {
      return fs::read_file(historical_index::path(vaults[hint].path(), hash_of(s))).value();
    };
    EXPECT_EQ(stored(Hint::Right), stored(Hint::None)) << s;
    EXPECT_EQ(stored(Hint::OtherFile), stored(Hint::None)) << s;
  }
}

// A change made ahead of the save is the one the save would make, and is
// taken only while the state it was made for is still the newest link: a
// save that came between makes the save work it out again.
TEST(HistoricalIndexFile, AChangeMadeAheadIsTakenOnlyWhileItsStateIsNewest) {
  using namespace linked;
  std::map<bool, TempDir> vaults;  // by whether changes are made ahead
  for (const bool ahead : {false, true}) {
    const std::string root = vaults[ahead].path();
    std::vector<ParsedFile> state = first_state();
    for (int s = 0; s < 10; ++s) {
      if (s > 0) state = edited(state, s);
      std::shared_ptr<const historical_index::LinkedChange> early;
      if (ahead) early = historical_index::prepare_linked_change(root, hash_of(s), state);
      if (s == 6) {
        // Another state saved between the change made ahead and its save.
        const std::vector<ParsedFile> between = edited(state, 60);
        write_cache(root, between, 60);
        ASSERT_TRUE(historical_index::save(100, root, hash_of(60), between, {}, cache_of(root)).has_value());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      write_cache(root, state, s);
      ASSERT_TRUE(
          historical_index::save(100, root, hash_of(s), state, {}, cache_of(root), nullptr, nullptr, early.get())
              .has_value())
          << s;
      EXPECT_EQ(ahead && s > 0, early != nullptr) << s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // past the file system's clock tick
    }
  }
  for (int s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 60}) {
    const auto stored = [&](bool ahead) {
      return fs::read_file(historical_index::path(vaults[ahead].path(), hash_of(s))).value();
    };
    EXPECT_EQ(stored(true), stored(false)) << s;
  }
}

// A save that stops at any step (killed, or the machine going down) leaves
// every state readable as it was, and the next save tidies what it left.
TEST(HistoricalIndexFile, EveryStepOfLinkingANewStateLeavesEveryStateReadable) {
  using namespace linked;
  namespace sfs = std::filesystem;
  enum class Stop { StagedLink, LinkWithoutState, OlderStillLinked, OlderChangedLinkLeft };
  for (const Stop stop :
       {Stop::StagedLink, Stop::LinkWithoutState, Stop::OlderStillLinked, Stop::OlderChangedLinkLeft}) {
    SCOPED_TRACE(static_cast<int>(stop));
    TempDir vault;
    const std::string root = vault.path();
    const std::string dir = root + "/.skav/history";
    States states;
    std::vector<ParsedFile> state = first_state();
    for (int s = 0; s < 3; ++s) {
      if (s > 0) state = edited(state, s);
      states[s] = state;
      write_cache(root, state, s);
      ASSERT_TRUE(historical_index::save(100, root, hash_of(s), state, {}, cache_of(root)).has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string newest = historical_index::path(root, hash_of(2));
    const std::string link = historical_index::linked_path(root, hash_of(2));
    // What the files of state 2 were before state 3 was saved.
    const std::string kept_link = root + "/kept.isum";
    ASSERT_EQ(::link(link.c_str(), kept_link.c_str()), 0);
    const std::string pointer = fs::read_file(newest).value();
    const auto pointer_time = sfs::last_write_time(newest);

    const std::vector<ParsedFile> next = edited(state, 3);
    write_cache(root, next, 3);
    const std::string cache = types::IndexSummary::file_path(root);
    const std::string next_link = historical_index::linked_path(root, hash_of(3));
    switch (stop) {
      case Stop::StagedLink:  // linked under its staging name only
        ASSERT_EQ(::link(cache.c_str(), (next_link + ".new").c_str()), 0);
        break;
      case Stop::LinkWithoutState:  // linked, but no state file names it yet
        ASSERT_EQ(::link(cache.c_str(), next_link.c_str()), 0);
        break;
      case Stop::OlderStillLinked:      // state 3 stored, state 2 not yet its change
      case Stop::OlderChangedLinkLeft:  // state 2 its change, its link not yet gone
        ASSERT_TRUE(historical_index::save(100, root, hash_of(3), next, {}, cache_of(root)).has_value());
        states[3] = next;
        ASSERT_TRUE(fs::read_file(newest).value().starts_with("SKAVHSD"));
        ASSERT_EQ(::link(kept_link.c_str(), link.c_str()), 0);
        if (stop == Stop::OlderStillLinked) {
          write(newest, pointer);
          sfs::last_write_time(newest, pointer_time);
        }
        break;
    }
    sfs::remove(kept_link);
    expect_states(root, states);
    EXPECT_EQ(is_link(root, 2), stop != Stop::OlderChangedLinkLeft);

    // The next save stores its state and leaves one link, its own.
    const std::vector<ParsedFile> last = edited(next, 4);
    write_cache(root, last, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(historical_index::save(100, root, hash_of(4), last, {}, cache_of(root)).has_value());
    states[4] = last;
    expect_states(root, states);
    EXPECT_EQ(count_with(dir, ".isum"), 1u);
    EXPECT_EQ(count_with(dir, ".new"), 0u);
    EXPECT_TRUE(is_link(root, 4));
  }
}

}  // namespace
}  // namespace skav::history
