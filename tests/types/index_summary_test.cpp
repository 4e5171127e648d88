// The summary beside the index cache: the same records as index.json,
// trusted only while it matches that file, and never the cause of a
// different result or error.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "base/fs/fs.hpp"
#include "fixtures.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"

namespace skav::types {
namespace {

using testing::hash_of;
using testing::sample_page;

Hash32 summary_xor_fold(const std::vector<std::pair<std::string, Hash32>>& pairs) {
  Hash32 out;
  for (const auto& [path, h] : pairs)
    for (std::size_t i = 0; i < 32; ++i) out.bytes[i] ^= h.bytes[i];
  return out;
}

// The record as a lean read gives it.
ParsedFile lean_of(ParsedFile f) {
  f.links.clear();
  f.diagnostics.clear();
  f.merkle_leaves.clear();
  if (f.file_merkle) {
    f.file_merkle->sections.clear();
    f.file_merkle->tvl_leaves.clear();
  }
  return f;
}

// Pages with every optional part present and absent, a rule file without
// a Merkle summary and a page with no links at all.
std::vector<ParsedFile> sample_pages() {
  std::vector<ParsedFile> out;
  out.push_back(sample_page("notes/plan.md"));
  ParsedFile rules = sample_page("rules/a.tvl");
  rules.file_merkle.reset();
  rules.merkle_leaves.clear();
  out.push_back(rules);
  ParsedFile bare;
  bare.path = "Bare \xC3\xA9.md";
  bare.page_name = "Bare \xC3\xA9";
  bare.mtime = file_time_from_unix(1700000001, 987654321);  // reads back rounded
  bare.file_merkle.emplace().root_hash = hash_of(40);
  out.push_back(bare);
  ParsedFile leaves = sample_page("z/leaves.md");
  leaves.merkle_leaves.push_back({leaf::CodeBlock{}, 1, 2, hash_of(11), std::nullopt, std::nullopt});
  for (auto kind : {LeafType(leaf::BlockQuote{}), LeafType(leaf::Table{}), LeafType(leaf::Frontmatter{}),
                    LeafType(leaf::ThematicBreak{}), LeafType(leaf::HtmlBlock{}), LeafType(leaf::List{false})})
    leaves.merkle_leaves.push_back({kind, 3, 4, hash_of(12), std::nullopt, std::nullopt});
  leaves.diagnostics.push_back({DiagnosticLevel::Error, "no file", "", 0, 0});
  out.push_back(leaves);
  return out;
}

// A vault directory of its own, removed at the end.
struct Dir {
  Dir() {
    char tmpl[] = "/tmp/skav-summary-XXXXXX";
    root_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~Dir() { std::filesystem::remove_all(root_); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  void save(const std::vector<ParsedFile>& files) { ASSERT_TRUE(CacheIndex::save(root_, files, summary_xor_fold)); }
  // What index.json itself holds, read without the summary.
  CacheIndex from_json() const {
    auto text = fs::read_file(CacheIndex::file_path(root_));
    return CacheIndex::read_sequentially(text.value()).value();
  }
  std::string summary_path() const { return IndexSummary::file_path(root_); }
  std::string read_summary() const { return fs::read_file(summary_path()).value(); }
  void write_summary(const std::string& bytes) const {
    std::ofstream(summary_path(), std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string root_;
};

class Summary : public ::testing::Test, public Dir {};

TEST_F(Summary, ManyRecordsComeBackWholeAndInOrder) {
  // More records than the read takes in one batch, and not a multiple of it.
  std::vector<ParsedFile> pages;
  for (int i = 0; i < 333; ++i)
    pages.push_back(sample_page("d" + std::to_string(i % 7) + "/p" + std::to_string(i) + ".md"));
  save(pages);
  const CacheIndex json = from_json();
  ASSERT_EQ(json.files.size(), pages.size());
  for (RecordParts parts : {RecordParts::Whole, RecordParts::Lean}) {
    auto summary = IndexSummary::open(root_);
    ASSERT_TRUE(summary);
    auto doc = summary->document(parts);
    ASSERT_TRUE(doc);
    if (parts == RecordParts::Whole) {
      EXPECT_EQ(*doc, json);
    }
    ASSERT_EQ(doc->files.size(), json.files.size());
    auto it = json.files.begin();
    for (const auto& [path, record] : doc->files) {
      EXPECT_EQ(path, it->first);
      EXPECT_EQ(record.path, path);
      ++it;
    }
  }
}

TEST_F(Summary, HoldsTheRecordsIndexJsonHolds) {
  const auto pages = sample_pages();
  save(pages);
  ASSERT_TRUE(std::filesystem::exists(summary_path()));
  const CacheIndex json = from_json();

  auto summary = IndexSummary::open(root_);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->vault_root_hash(), json.vault_root_hash);
  auto whole = summary->document(RecordParts::Whole);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, json);

  auto lean_summary = IndexSummary::open(root_);
  ASSERT_TRUE(lean_summary);
  auto lean = lean_summary->document(RecordParts::Lean);
  ASSERT_TRUE(lean);
  ASSERT_EQ(lean->files.size(), json.files.size());
  for (auto& [path, record] : lean->files) {
    const ParsedFile& full = json.files.at(path);
    EXPECT_EQ(record, lean_of(full)) << path;
    // The links stay in the summary, as they were written.
    std::vector<WikiLink> links;
    const std::size_t at = lean_summary->position(path);
    ASSERT_NE(at, IndexSummary::npos);
    EXPECT_EQ(lean_summary->link_count(at), full.links.size());
    lean_summary->for_each_link(at, [&](const WikiLinkView& l) { links.push_back(l.record()); });
    EXPECT_EQ(links, full.links) << path;
    ParsedFile completed = record;
    ASSERT_TRUE(summary->complete(completed)) << path;
    EXPECT_EQ(completed, full) << path;
    const auto counts = summary->leaf_counts(path);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->total, full.merkle_leaves.size());
    EXPECT_EQ(counts->dual_hash, path == "notes/plan.md" || path == "z/leaves.md" ? 1u : 0u);
  }
  ParsedFile stranger;
  stranger.path = "not/cached.md";
  EXPECT_FALSE(summary->complete(stranger));
  EXPECT_EQ(lean_summary->position("not/cached.md"), IndexSummary::npos);
  EXPECT_FALSE(summary->leaf_counts("not/cached.md"));

  // The loaders read it and give what the JSON gives.
  EXPECT_EQ(CacheIndex::load_document(root_).value(), json);
  EXPECT_EQ(cache::read_index_root_hash(root_).value(), json.vault_root_hash);
}

// More records than one wave of chunks holds: the rests, made a wave at a
// time, land where the table says.
TEST_F(Summary, ManyChunksReadBackAsIndexJson) {
  const auto sample = sample_pages();
  std::vector<ParsedFile> pages;
  for (std::size_t i = 0; i < 9000; ++i) {
    ParsedFile f = sample[i % sample.size()];
    f.path = "many/" + std::to_string(i) + "-" + f.path;
    pages.push_back(std::move(f));
  }
  save(pages);
  const CacheIndex json = from_json();
  auto summary = IndexSummary::open(root_);
  ASSERT_TRUE(summary);
  auto whole = summary->document(RecordParts::Whole);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, json);
}

// Lookups in walk order, not path order, over enough records that the
// summary changes how it finds them: every one lands on its own record,
// before and after, and paths it does not hold (a prefix, an extension,
// the empty path) stay absent.
TEST_F(Summary, LookupsInAnyOrderFindEachRecord) {
  const auto sample = sample_pages();
  std::vector<ParsedFile> pages;
  for (std::size_t i = 0; i < 500; ++i) {
    ParsedFile f = sample[i % sample.size()];
    f.path = "p/" + std::to_string(i) + ".md";
    f.merkle_leaves.resize(i % 7);
    pages.push_back(std::move(f));
  }
  save(pages);
  auto summary = IndexSummary::open(root_);
  ASSERT_TRUE(summary);
  auto lean = summary->document(RecordParts::Lean);
  ASSERT_TRUE(lean);
  std::vector<std::string> order;
  for (const auto& p : pages) order.push_back(p.path);
  std::shuffle(order.begin(), order.end(), std::mt19937(68));
  std::vector<std::size_t> seen;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : order) {
      const std::size_t at = summary->position(path);
      ASSERT_NE(at, IndexSummary::npos) << path;
      ASSERT_LT(at, summary->size());
      seen.push_back(at);
      const std::size_t i = std::stoul(path.substr(2));
      EXPECT_EQ(summary->leaf_counts_at(at).total, i % 7) << path;
      EXPECT_EQ(summary->leaf_counts(path)->total, i % 7) << path;
    }
    for (const char* absent : {"p/1", "p/1.md.md", "", "p/500.md", "q/1.md"})
      EXPECT_EQ(summary->position(absent), IndexSummary::npos) << absent;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), static_cast<std::ptrdiff_t>(pages.size()));
}

// A lookup from a hint lands on the record's own entry whatever the hint
// (its place, one before or after, far off, past the end), and a path the
// summary lacks stays absent from every hint.
TEST_F(Summary, LookupsFromAnyHintFindEachRecord) {
  const auto sample = sample_pages();
  std::vector<ParsedFile> pages;
  for (std::size_t i = 0; i < 300; ++i) {
    ParsedFile f = sample[i % sample.size()];
    f.path = "p/" + std::to_string(1000 + i) + ".md";
    pages.push_back(std::move(f));
  }
  save(pages);
  auto summary = IndexSummary::open(root_);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(summary->document(RecordParts::Lean));
  const std::size_t n = summary->size();
  ASSERT_EQ(n, pages.size());
  for (const ParsedFile& page : pages) {
    const std::size_t at = summary->position(page.path);
    ASSERT_NE(at, IndexSummary::npos);
    for (const std::size_t hint : {at, at + 1, at - 1, std::size_t{0}, n - 1, n, n + 5, IndexSummary::npos})
      EXPECT_EQ(summary->position_near(page.path, hint), at) << page.path << " from " << hint;
  }
  for (const char* absent : {"p/1000", "p/0999.md", "", "p/1300.md", "q/1000.md"})
    for (const std::size_t hint : {std::size_t{0}, std::size_t{1}, n - 1, n})
      EXPECT_EQ(summary->position_near(absent, hint), IndexSummary::npos) << absent << " from " << hint;
}

TEST_F(Summary, EmptyCacheAndNullRootHash) {
  save({});
  auto doc = IndexSummary::open(root_)->document(RecordParts::Whole);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, from_json());
  EXPECT_EQ(cache::read_index_root_hash(root_).value(), std::nullopt);
}

// Whatever happened to the summary or to index.json, the readers give what
// index.json alone gives: its records, its absence, or its error.
TEST_F(Summary, StaleOrDamagedSummaryIsIgnored) {
  const auto pages = sample_pages();
  struct Case {
    const char* what;
    std::function<void(Dir&)> change;
  } cases[] = {
      {"summary removed", [](Dir& t) { std::filesystem::remove(t.summary_path()); }},
      {"summary cut short", [](Dir& t) { t.write_summary(t.read_summary().substr(0, 200)); }},
      {"summary empty", [](Dir& t) { t.write_summary(""); }},
      {"front byte flipped",
       [](Dir& t) {
         std::string b = t.read_summary();
         b[b.size() / 4] ^= 0x20;
         t.write_summary(b);
       }},
      {"rest byte flipped",
       [&](Dir& t) {
         std::string b = t.read_summary();
         b[b.size() - 3 - 16 * pages.size()] ^= 0x01;  // before the records' ranges in index.json
         t.write_summary(b);
       }},
      {"index.json rewritten by another writer",
       [](Dir& t) {
         CacheIndex other = t.from_json();
         other.files.begin()->second.page_name = "renamed";
         ASSERT_TRUE(fs::write_file_atomic(CacheIndex::file_path(t.root_), other.to_json().value()));
       }},
      {"index.json touched",
       [](Dir& t) {
         struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
         ::utimes(CacheIndex::file_path(t.root_).c_str(), tv);
       }},
      {"summary of another vault",
       [](Dir& t) {
         Dir other;
         other.save({sample_page("elsewhere.md")});
         t.write_summary(other.read_summary());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save(pages);
    c.change(*this);
    const CacheIndex json = from_json();
    EXPECT_EQ(CacheIndex::load_document(root_).value(), json);
    auto lean = read_index_cache(root_, RecordParts::Lean);
    ASSERT_TRUE(lean && *lean);
    if ((*lean)->summary) {
      // Only a damaged rest part can still give lean records, which then
      // cannot be completed.
      EXPECT_STREQ(c.what, "rest byte flipped");
      ParsedFile first = (*lean)->doc.files.begin()->second;
      EXPECT_FALSE((*lean)->summary->complete(first));
    } else {
      EXPECT_EQ((*lean)->doc, json);
    }
  }
}

TEST_F(Summary, BrokenIndexJsonStaysAnErrorWhateverTheSummary) {
  save(sample_pages());
  const std::string summary = read_summary();
  // Broken in place, keeping its size.
  std::string text = fs::read_file(CacheIndex::file_path(root_)).value();
  text[text.size() / 2] = '\x01';
  ASSERT_TRUE(fs::write_file_atomic(CacheIndex::file_path(root_), text));
  write_summary(summary);
  auto whole = CacheIndex::load_document(root_);
  ASSERT_FALSE(whole);
  auto lean = read_index_cache(root_, RecordParts::Lean);
  ASSERT_FALSE(lean);
  EXPECT_EQ(lean.error().message(), whole.error().message());
  EXPECT_EQ(CacheIndex::read_sequentially(text).error().to_error().message(), whole.error().chain().back());
  EXPECT_FALSE(cache::read_index_root_hash(root_));
}

// A record the JSON text would not give back unchanged gets no summary, so
// readers see what the JSON gives.
TEST_F(Summary, RecordsThatWouldReadBackChangedGetNoSummary) {
  struct Case {
    const char* what;
    std::function<void(ParsedFile&)> change;
  } cases[] = {
      {"page name not UTF-8", [](ParsedFile& f) { f.page_name = "bad \xFF"; }},
      {"link text not UTF-8", [](ParsedFile& f) { f.links[0].raw_target = "\xC3"; }},
      {"diagnostic file escapes", [](ParsedFile& f) { f.diagnostics[0].file = "../x.md"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save(sample_pages());
    ASSERT_TRUE(std::filesystem::exists(summary_path()));
    ParsedFile odd = sample_page("odd.md");
    c.change(odd);
    auto pages = sample_pages();
    pages.push_back(odd);
    ASSERT_TRUE(CacheIndex::save(root_, pages, summary_xor_fold));
    EXPECT_FALSE(std::filesystem::exists(summary_path()));
    EXPECT_FALSE(IndexSummary::open(root_));
  }
}

// Random damage to the summary bytes: never a crash, and whatever the
// readers return equals the JSON's records.
TEST_F(Summary, MutatedSummariesNeverCrash) {
  save(sample_pages());
  const std::string good = read_summary();
  const CacheIndex json = from_json();
  std::mt19937 rng(4242);
  for (int i = 0; i < 2000; ++i) {
    std::string b = good;
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
      const std::size_t at = rng() % b.size();
      if (rng() % 4 == 0) b.erase(at, 1 + rng() % 16);
      else b[at] = static_cast<char>(rng());
    }
    write_summary(b);
    auto doc = CacheIndex::load_document(root_);
    ASSERT_TRUE(doc && *doc);
    ASSERT_EQ(**doc, json) << i;
  }
}

}  // namespace
}  // namespace skav::types
