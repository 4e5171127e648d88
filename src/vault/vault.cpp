#include "vault/vault.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/compress/compress.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/output.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "history/access.hpp"
#include "merkle/merkle.hpp"
#include "scanner/block_refs.hpp"
#include "scanner/comments.hpp"
#include "scanner/page.hpp"
#include "scanner/sanitise.hpp"
#include "search_index/index.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"
#include "vault/graph_cache.hpp"
#include "vault/tags_file.hpp"

namespace skav::vault {

namespace {

using Clock = std::chrono::steady_clock;

types::Hash32 fold_vault_root(const std::vector<std::pair<std::string, types::Hash32>>& pairs) {
  std::vector<merkle::PageRoot> roots;
  roots.reserve(pairs.size());
  for (const auto& [path, root] : pairs) roots.push_back({path, root});
  return merkle::vault_root_hash(roots);
}

// A large vault's records are held together until the load is done: at
// the capacity their parse grew them to, a third of them would be slack.
types::ParsedFile fitted(types::ParsedFile rec) {
  rec.links.shrink_to_fit();
  rec.tvl_blocks.shrink_to_fit();
  rec.diagnostics.shrink_to_fit();
  rec.merkle_leaves.shrink_to_fit();
  if (rec.file_merkle) {
    rec.file_merkle->sections.shrink_to_fit();
    rec.file_merkle->tvl_leaves.shrink_to_fit();
  }
  return rec;
}

types::ParsedFile parse_page(std::string_view rel, std::string_view text, std::string_view name) {
  return fitted(scanner::parse_page(rel, text, name));
}

// `lean` names the records that are lean records of `summary`, whose
// leaves the summary counts.
void count_leaves(LoadedVault& v, const types::IndexSummary* summary = nullptr,
                  const std::vector<bool>* lean = nullptr) {
  v.counters.total_leaves = 0;
  v.counters.dual_hash_leaves = 0;
  // Lean records are records of the summary, each under a path of its own:
  // as many of them as it has entries are all of its entries, whose counts
  // are summed in order rather than looked up by path one by one.
  const bool every_entry =
      summary && static_cast<std::size_t>(std::count(lean->begin(), lean->end(), true)) == summary->size();
  if (every_entry)
    for (std::size_t e = 0; e < summary->size(); ++e) {
      const types::IndexSummary::LeafCounts counts = summary->leaf_counts_at(e);
      v.counters.total_leaves += counts.total;
      v.counters.dual_hash_leaves += counts.dual_hash;
    }
  for (std::size_t i = 0; i < v.files.size(); ++i) {
    const auto& f = v.files[i];
    if (summary && (*lean)[i]) {
      if (every_entry) continue;
      if (const auto counts = summary->leaf_counts(f.path)) {
        v.counters.total_leaves += counts->total;
        v.counters.dual_hash_leaves += counts->dual_hash;
      }
      continue;
    }
    v.counters.total_leaves += f.merkle_leaves.size();
    for (const auto& leaf : f.merkle_leaves)
      if (leaf.tvl_hashes) ++v.counters.dual_hash_leaves;
  }
}

// Gives the lean records of `summary` flagged in `lean` what a lean read
// left out. Should the summary fail here, the records come from index.json
// instead; only the modification time, which the merge may have set, stays.
Status complete_lean(LoadedVault& v, types::IndexSummary& summary, const std::vector<bool>& lean) {
  bool completed = true;
  for (std::size_t i = 0; i < v.files.size() && completed; ++i)
    if (lean[i]) completed = summary.complete(v.files[i]);
  if (completed) return {};
  auto doc = types::CacheIndex::load_document(v.root);
  if (!doc) return fail(std::move(doc.error()));
  for (std::size_t i = 0; i < v.files.size(); ++i) {
    if (!lean[i]) continue;
    const auto it = *doc ? (*doc)->files.find(v.files[i].path) : types::FileMap::iterator{};
    if (!*doc || it == (*doc)->files.end()) return fail("the index cache changed while it was read");
    const types::FileTime mtime = v.files[i].mtime;
    v.files[i] = std::move(it->second);
    v.files[i].mtime = mtime;
  }
  return {};
}

// The loaded records' links; those of lean records stay in the summary
// they came from.
class VaultLinks final : public graph::LinkSource {
 public:
  VaultLinks(const std::vector<types::ParsedFile>& files, const types::IndexSummary& summary,
             const std::vector<bool>& lean)
      : files_(files), summary_(summary), entries_(files.size(), types::IndexSummary::npos) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!lean[i]) continue;
      entries_[i] = summary.position(files[i].path);
      if (entries_[i] == types::IndexSummary::npos) internal_fault("a lean record is missing from its summary");
    }
  }
  std::size_t size() const override { return files_.size(); }
  std::string_view page_name(std::size_t file) const override { return files_[file].page_name; }
  std::string_view path(std::size_t file) const override { return files_[file].path; }
  std::size_t link_count(std::size_t file) const override {
    const std::size_t e = entries_[file];
    return e == types::IndexSummary::npos ? files_[file].links.size() : summary_.link_count(e);
  }
  void for_each_link(std::size_t file, FunctionRef<void(const types::WikiLinkView&)> fn) const override {
    const std::size_t e = entries_[file];
    if (e != types::IndexSummary::npos) return summary_.for_each_link(e, fn);
    for (const types::WikiLink& l : files_[file].links) fn(types::WikiLinkView::of(l));
  }

 private:
  const std::vector<types::ParsedFile>& files_;
  const types::IndexSummary& summary_;
  std::vector<std::size_t> entries_;  // in the summary; npos for a record of its own
};

// The links of a past state's lean records, which the history keeps apart
// from them.
class HistoryLinks final : public graph::LinkSource {
 public:
  HistoryLinks(const std::vector<types::ParsedFile>& files, const history::HistoricalRecords& stored)
      : files_(files), table_(*stored.links), ranges_(stored.link_ranges) {
    if (ranges_.size() != files.size()) internal_fault("past links do not match their records");
  }
  std::size_t size() const override { return files_.size(); }
  std::string_view page_name(std::size_t file) const override { return files_[file].page_name; }
  std::string_view path(std::size_t file) const override { return files_[file].path; }
  std::size_t link_count(std::size_t file) const override { return ranges_[file].count; }
  void for_each_link(std::size_t file, FunctionRef<void(const types::WikiLinkView&)> fn) const override {
    table_.for_each(ranges_[file], fn);
  }

 private:
  const std::vector<types::ParsedFile>& files_;
  const history::LinkTable& table_;
  const std::vector<history::LinkTable::Range>& ranges_;
};

// The graph built over the target map.
void build_graph(LoadedVault& v, const graph::LinkSource& links, const types::AttachmentList* attachments = nullptr) {
  v.link_resolver.reset();
  if (attachments) v.graph = graph::LinkGraph::build(links, *attachments);
  else v.graph = graph::LinkGraph::build(links, v.attachments, v.link_resolver);
}

// The page index and the page names of v's records and graph, unless the
// caller reads neither.
void build_page_tables(const OpenOptions& o, LoadedVault& v) {
  if (!o.page_tables) return;
  // Side by side: at 100,000 pages each is a hundred thousand allocations.
  run_together(
      [&] {
        v.page_index.clear();
        v.page_index.reserve(v.files.size());
        for (const auto& f : v.files) v.page_index.push_back({f.page_name, f.path});
      },
      [&] {
        if (o.page_names) v.page_names = v.graph.pages();
      });
}

void build_graph(LoadedVault& v) { build_graph(v, graph::RecordLinks(v.files)); }

// More threads than the process may run on only add memory arenas.
unsigned scan_threads() { return usable_cores(); }

using CacheRead = Result<std::optional<types::IndexRead>>;

// The cached records by path, made once beside the read: the walk and the
// merge each look up every file, and an ordered map of ten thousand
// records costs a dozen scattered string compares a lookup. One open
// table, filled in a single allocation; its views and pointers are into
// the map's nodes, which moving the map keeps.
class CacheLookup {
 public:
  CacheLookup() = default;
  explicit CacheLookup(types::FileMap& files) {
    std::size_t size = 16;
    while (size < 2 * files.size()) size *= 2;
    slots_.resize(size);
    for (auto& [path, record] : files) {
      std::size_t i = slot_of(path);
      while (slots_[i].record) i = (i + 1) & (size - 1);
      slots_[i] = {path, &record};
    }
  }
  types::ParsedFile* find(std::string_view path) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = slot_of(path);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (!s.record || s.path == path) return s.record;
    }
  }

 private:
  struct Slot {
    std::string_view path;
    types::ParsedFile* record = nullptr;
  };
  std::size_t slot_of(std::string_view path) const { return std::hash<std::string_view>{}(path) & (slots_.size() - 1); }
  std::vector<Slot> slots_;
};

// The index summary's records by path, each with what the walk asks of
// it, made as soon as the summary is open: the walk's questions are then
// answered before (and mostly without) any record being read.
class StampLookup {
 public:
  struct Slot {
    types::IndexSummary::Stamp stamp;
    std::size_t entry = types::IndexSummary::npos;
  };
  // Nothing when a record's head does not read.
  static std::optional<StampLookup> of(const types::IndexSummary& summary) {
    StampLookup t;
    std::size_t size = 16;
    while (size < 2 * summary.size()) size *= 2;
    t.slots_.resize(size);
    for (std::size_t e = 0; e < summary.size(); ++e) {
      const auto stamp = summary.stamp(e);
      if (!stamp) return std::nullopt;
      std::size_t i = t.slot_of(stamp->path);
      while (t.slots_[i].entry != types::IndexSummary::npos) i = (i + 1) & (size - 1);
      t.slots_[i] = {*stamp, e};
    }
    return t;
  }
  const Slot* find(std::string_view path) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = slot_of(path);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.entry == types::IndexSummary::npos) return nullptr;
      if (s.stamp.path == path) return &s;
    }
  }

 private:
  std::size_t slot_of(std::string_view path) const { return std::hash<std::string_view>{}(path) & (slots_.size() - 1); }
  std::vector<Slot> slots_;
};

// The cache read, with its lookup when it holds records.
CacheRead read_cache(const std::string& root, types::RecordParts parts, CacheLookup& lookup) {
  CacheRead read = types::read_index_cache(root, parts);
  if (read && *read) lookup = CacheLookup((*read)->doc.files);
  return read;
}

// Walks the vault for its fresh records. A file whose cached record the
// rescan keeps as it is, known from its time alone, is only opened: its
// fresh record would be thrown away. (With a broken cache nothing of the
// walk is used.) The merge asks the same question of the record's time
// again, so the walk's threads share nothing here but the cache they read.
// `from_stamps` answers from the summary's stamps where it can (nothing
// when it cannot): before the cache is read.
using StampAnswer = std::function<std::optional<bool>(std::string_view, types::FileTime)>;
Result<std::vector<types::ParsedFile>> walk_fresh(const OpenOptions& o, LoadedVault& v,
                                                  const std::optional<CacheRead>& read, const CacheLookup& lookup,
                                                  const std::function<void()>& await_cache,
                                                  const std::function<void()>& changed,
                                                  std::vector<scanner::FileStamp>* stamps,
                                                  const std::function<void(const types::ParsedFile&)>& parsed,
                                                  const StampAnswer& from_stamps) {
  const scanner::KnownFile known = [&](std::string_view rel, types::FileTime mtime) {
    if (const std::optional<bool> kept = from_stamps(rel, mtime)) {
      if (!*kept) changed();
      return *kept;
    }
    await_cache();
    if (read && !*read) return true;
    if (!read || !**read) return false;
    if (!(**read)->doc.attachments) return false;  // records of an older parser
    const types::ParsedFile* cached = lookup.find(rel);
    const bool kept = cached && types::cache::keeps_cached_record(*cached, rel, mtime);
    if (!kept) changed();
    return kept;
  };
  // Without a cache file to ask, files are not opened twice.
  struct stat cache_file {};
  const bool ask = !o.no_cache && ::stat(types::CacheIndex::file_path(v.root).c_str(), &cache_file) == 0;
  // Pages scanned, for the front's progress line.
  progress::SharedCounter scanned(o.progress, std::string(kScanningStep));
  const scanner::PageParser counted_parse = [&](std::string_view rel, std::string_view text, std::string_view name) {
    scanned.tick();
    if (o.keep_tags) o.keep_tags->keep(rel, text);
    if (!o.keep_prose) return parse_page(rel, text, name);
    std::vector<scanner::ByteRange> ranges;
    types::ParsedFile rec = fitted(scanner::parse_page_with_prose(rel, text, name, &ranges));
    const auto slices = search_index::prose_slices(text, scanner::published_prose_ranges(text, std::move(ranges)));
    std::size_t size = 0;
    for (std::string_view slice : slices) size += slice.size();
    std::string prose;
    prose.reserve(size);
    for (std::string_view slice : slices) prose += slice;
    o.keep_prose->keep(rel, std::move(prose));
    return rec;
  };
  const scanner::KnownFile counted_known = [&](std::string_view rel, types::FileTime mtime) {
    const bool kept = known(rel, mtime);
    if (kept) scanned.tick();
    return kept;
  };
  // Files unchanged in status since the cache was written need no open
  // to prove them readable.
  scanner::WalkWatch watch;
  if (o.files_listed)
    watch.listed = [&](std::size_t files, std::uint64_t bytes) { o.files_listed(v.root, files, bytes); };
  watch.parsed = o.record_parsed;
  if (parsed)
    watch.parsed = [&](std::size_t at, const types::ParsedFile& record) {
      if (o.record_parsed) o.record_parsed(at, record);
      parsed(record);
    };
  watch.unsettled = changed;
  watch.stamps = stamps;
  auto fresh = scanner::walk_vault_with(v.root, o.scan, counted_parse, scan_threads(), ask ? counted_known : nullptr,
                                        &v.attachments, ask ? &cache_file.st_mtim : nullptr, &watch);
  scanned.finish();
  return fresh;
}

// The parts of a read cache the merge and the save use. A cache without an
// attachment list holds records of an older parser (links in tables,
// attachment links): none is kept, so all are parsed afresh and the cache
// is written anew.
struct CachedIndex {
  std::optional<types::FileMap> files;
  std::optional<std::string> root_hash;
  // Set when the cached records are lean records of this summary.
  std::optional<types::IndexSummary> summary;
  // Set when whole cached records were made from this summary.
  std::optional<types::IndexSummary> made_from;
  std::optional<types::AttachmentList> attachments;
};

CachedIndex take_cached(std::optional<CacheRead>& read) {
  CachedIndex c;
  if (read && **read && (**read)->doc.attachments) {
    c.attachments = std::move((**read)->doc.attachments);
    c.files = std::move((**read)->doc.files);
    c.root_hash = std::move((**read)->doc.vault_root_hash);
    c.summary = std::move((**read)->summary);
    c.made_from = std::move((**read)->made_from);
  }
  return c;
}

// What the merge says of each record of `files`.
struct Merged {
  // Which records came from the cache.
  std::vector<bool> lean;
  // Which records are their cached record unchanged.
  std::vector<bool> same_as_cached;
  // Whether every record has the page name and links of its cached one,
  // so that the graph built beside the cache is this load's graph too.
  bool links_as_cached = false;
};

// v's records, made in the place of `fresh`: each fresh one, or its cached
// record where the rescan plan keeps it (with the fresh time where only
// that changed); and the tier counters.
Merged merge_with_cache(std::vector<types::ParsedFile>& fresh, types::FileMap& cache, const CacheLookup& lookup,
                        bool lean_cache, types::RecordParts parts, LoadedVault& v) {
  Merged m;
  const std::size_t count = fresh.size();
  // One lookup per file, on every core. A file the walk found unchanged by
  // its time alone keeps its cached record; only the others go through
  // the plan.
  std::vector<types::ParsedFile*> cached_of(count, nullptr);
  std::vector<char> is_kept(count, 0);
  parallel_batches(count, 2048, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const types::ParsedFile& rec = fresh[i];
      cached_of[i] = lookup.find(rec.path);
      // The walk's answer for this time: a record it kept is only a stub,
      // and a record it parsed anyway is dropped as the plan would drop it.
      is_kept[i] = cached_of[i] && types::cache::keeps_cached_record(*cached_of[i], rec.path, rec.mtime);
    }
  });
  std::vector<types::cache::FileStamp> stamps;
  for (std::size_t i = 0; i < count; ++i)
    if (!is_kept[i]) stamps.push_back(types::cache::FileStamp::of(fresh[i]));
  const types::cache::ScanPlan plan = types::cache::plan_incremental_scan(cache, stamps);
  const std::unordered_set<std::string> reparse(plan.reparse.begin(), plan.reparse.end());
  const std::unordered_set<std::string> touched(plan.touched.begin(), plan.touched.end());
  for (const auto& p : plan.reparse)
    if (cache.count(p)) ++v.counters.tier2_misses;

  // Lean cached records keep their links in the summary, out of reach of
  // a comparison here.
  std::atomic<bool> links_as_cached = !(lean_cache && parts != types::RecordParts::Leafless);
  std::vector<char> same_as_cached(count, 0), lean(count, 0);
  // Each record takes the place of the walk's own, in memory already in
  // use: a second array of records is that many fresh pages to fault in.
  // Paths are unique, so no two files share a cached record.
  parallel_batches(count, 2048, [&](std::size_t begin, std::size_t end) {
    bool links_kept = true;
    for (std::size_t i = begin; i < end; ++i) {
      types::ParsedFile& rec = fresh[i];
      types::ParsedFile* cached = cached_of[i];
      const bool fresh_record = !is_kept[i] && (!cached || reparse.count(rec.path));
      const bool retimed = !fresh_record && !is_kept[i] && touched.count(rec.path);
      // The cached text is this record's only where the record sits under
      // its own path.
      same_as_cached[i] = !fresh_record && !retimed && cached->path == rec.path;
      lean[i] = lean_cache && !fresh_record;
      if (fresh_record) {
        if (!cached || cached->page_name != rec.page_name || cached->links != rec.links) links_kept = false;
      } else if (retimed) {
        const types::FileTime mtime = rec.mtime;
        rec = std::move(*cached);
        rec.mtime = mtime;
      } else {
        rec = std::move(*cached);
      }
    }
    if (!links_kept) links_as_cached = false;
  });
  m.links_as_cached = links_as_cached;
  m.lean.assign(lean.begin(), lean.end());
  m.same_as_cached.assign(same_as_cached.begin(), same_as_cached.end());
  v.files = std::move(fresh);
  const std::uint64_t n = v.files.size();
  // Scanned paths are unique, so the cached ones that were not used are
  // the files that went away.
  const std::uint64_t used = n - (plan.reparse.size() - v.counters.tier2_misses);
  v.counters.files_dropped = cache.size() > used ? cache.size() - used : 0;
  v.counters.files_hashed = plan.reparse.size();
  v.counters.tier2_hits = plan.touched.size();
  const std::uint64_t moved = plan.reparse.size() + plan.touched.size();
  v.counters.tier1_hits = n > moved ? n - moved : 0;
  v.counters.tier1_misses = v.counters.tier2_hits + v.counters.tier2_misses;
  return m;
}

// Hands the staged cache files to v, to be put in place now or (with
// defer_cache_write) on a thread of their own: that waits for the disk and
// needs none of the records.
void start_cache_write(const OpenOptions& o, LoadedVault& v, std::optional<types::StagedIndex> staged,
                       std::optional<Error> save_error, StagedGraph graph_file) {
  auto write = std::make_shared<CacheWrite>();
  write->log = o.log;
  write->verbose = o.verbose;
  write->path = types::CacheIndex::file_path(v.root);
  write->hash = v.vault_root_hash;
  if (save_error) {
    write->error = std::move(save_error);
  } else {
    struct Files {
      std::string root;
      types::StagedIndex index;
      StagedGraph graph;
    };
    auto files = std::make_shared<Files>(Files{v.root, std::move(*staged), std::move(graph_file)});
    write->put_in_place = [files]() -> Status {
      if (Status s = files->index.commit(); !s) return s;
      commit_graph_cache(files->root, files->graph);
      return {};
    };
  }
  v.cache_write = std::move(write);
  if (o.defer_cache_write) v.cache_write->start();
  else v.finish_cache_write();
}

// What a load reads beside the walk. The cache is read while the walk
// lists the vault; the walk's first question about a file waits for it.
// Under --verbose it is read first, so that a broken cache fails before
// the walk reports anything. The kept graph is decoded while the vault is
// walked; it is used only when every record has the page name and links
// of the cached one it was built beside (an edit of the prose between
// links keeps it).
struct BesideTheWalk {
  BesideTheWalk(const OpenOptions& o, const std::string& vault_root)
      : root(vault_root), saves(!o.no_cache || o.rewrite_cache) {
    if (o.no_cache) return;
    // Only a load that may take the lean road waits to read.
    if (!o.lean_unchanged) want();
    read_identity = fs::file_identity(types::CacheIndex::file_path(root));
    if (o.verbose > 0) read = read_cache(root, o.parts, lookup);
    else reading.emplace([this, parts = o.parts] { read_after_stamps(parts); });
    graph_reading.emplace([this] {
      graph_file = read_graph_file(root);
      if (await_wanted()) kept_graph = decode_graph(graph_file, &stop);
    });
  }
  BesideTheWalk(const BesideTheWalk&) = delete;
  BesideTheWalk& operator=(const BesideTheWalk&) = delete;
  // The reads that still wait are let go before they are joined.
  ~BesideTheWalk() {
    stop.store(true);
    want();
  }

  void await_cache() {
    want();
    if (reading) reading->wait();
  }
  void await_graph() {
    want();
    if (graph_reading) graph_reading->wait();
  }

  // The records and the graph are read once the walk finds a change, or
  // the load asks for them: a vault found unchanged by the stamps alone
  // needs neither read whole (see keep_lean).
  void want() {
    if (wanted.load(std::memory_order_acquire)) return;
    {
      std::lock_guard held(stamps_lock);
      wanted.store(true, std::memory_order_release);
    }
    wanted_told.notify_all();
  }
  // False when the load stopped the reads instead.
  bool await_wanted() {
    std::unique_lock held(stamps_lock);
    wanted_told.wait(held, [&] { return wanted.load(std::memory_order_acquire); });
    return !stop.load();
  }

  // The summary is opened first and its stamps handed to the walk; then
  // its records are read, unless the walk's end stops that.
  void read_after_stamps(types::RecordParts parts) {
    std::optional<types::IndexSummary> summary = types::IndexSummary::open(root);
    if (summary) {
      stamps = StampLookup::of(*summary);
      // What the lean road checks, taken now: the summary may be handed on
      // with the records before the walk ends.
      entries = summary->size();
      attachments = summary->attachments();
      root_hash = summary->vault_root_hash();
      identity = summary->file_identity();
    }
    stamps_known.store(true, std::memory_order_release);
    { std::lock_guard held(stamps_lock); }
    stamps_told.notify_all();
    // Without stamps the walk's first question waits for the records. The
    // rests, which hold the diagnostics even a lean read takes, are read
    // meanwhile.
    if (summary && stamps) summary->read_rests();
    if (summary && stamps && !await_wanted()) {
      stopped = std::move(summary);
      return;
    }
    if (summary) {
      if (auto doc = summary->document(parts, &stop)) {
        types::IndexRead made{std::move(*doc), std::nullopt, std::nullopt};
        if (parts != types::RecordParts::Whole) made.summary = std::move(*summary);
        else made.made_from = std::move(*summary);
        read.emplace(std::optional<types::IndexRead>(std::move(made)));
        lookup = CacheLookup((**read)->doc.files);
        return;
      }
      if (stop.load()) {
        stopped = std::move(summary);
        return;
      }
    }
    read = read_cache(root, parts, lookup);
  }

  // The walk's answer from the stamps; nothing without them (no summary,
  // or a read that went first).
  std::optional<bool> stamp_answer(std::string_view rel, types::FileTime mtime) {
    if (!reading) return std::nullopt;
    if (!stamps_known.load(std::memory_order_acquire)) {
      std::unique_lock held(stamps_lock);
      stamps_told.wait(held, [&] { return stamps_known.load(std::memory_order_acquire); });
    }
    if (!stamps) return std::nullopt;
    const StampLookup::Slot* slot = stamps->find(rel);
    const bool kept = slot && types::cache::keeps_cached_stamp(slot->stamp.mtime, slot->stamp.merkle, rel, mtime);
    if (kept) kept_by_stamps.fetch_add(1, std::memory_order_relaxed);
    else moved_by_stamps.store(true, std::memory_order_relaxed);
    return kept;
  }

  // Every one of `files` was asked of the stamps and kept, and the
  // summary holds no other.
  bool unchanged_by_stamps(std::size_t files) const {
    return stamps && !moved_by_stamps.load() && kept_by_stamps.load() == files && entries == files;
  }

  // Stops the reads for the lean road; false when they had ended already
  // without the summary (a read from index.json).
  types::IndexSummary* stop_reads() {
    stop.store(true);
    await_cache();
    await_graph();
    if (stopped) return &*stopped;
    if (read && *read && **read && (**read)->summary) return &*(**read)->summary;
    return nullptr;
  }

  // The records read after all, once the lean road was not taken after
  // the reads were stopped.
  void read_again(types::RecordParts parts) {
    if (!stopped) return;
    stopped.reset();
    read = read_cache(root, parts, lookup);
  }

  // A save after a change copies the unchanged text of index.json; begun
  // at the first file the walk finds changed, the copy runs beside the
  // rest of the walk. Joined (and dropped when unused) as the load ends.
  void begin_copy() {
    want();
    if (!saves || !read_identity) return;
    std::call_once(early_copy_begun, [&] {
      early_copy = types::EarlyIndexCopy::start(root, *read_identity);
      early_copy_made.store(early_copy.get(), std::memory_order_release);
    });
  }

  // A page the walk parses tells the copy where the text after its record
  // goes (the summary read beside the cache holds where it stood).
  void parsed(const types::ParsedFile& record) {
    types::EarlyIndexCopy* const copy = early_copy_made.load(std::memory_order_acquire);
    if (!copy) return;
    await_cache();
    if (read && *read && **read && (**read)->summary) copy->record_parsed(record, *(**read)->summary);
  }

  std::string root;
  bool saves;
  std::optional<CacheRead> read;
  CacheLookup lookup;
  std::optional<BackgroundTask> reading;

  // The cache file as it is read; a save copies the unchanged records' text
  // from it while it is still this file.
  std::optional<fs::FileIdentity> read_identity;
  std::optional<GraphFile> graph_file;
  std::optional<KeptGraph> kept_graph;
  std::optional<BackgroundTask> graph_reading;

  // The summary's stamps, from when stamps_known is set; and what the lean
  // road needs of the summary.
  std::optional<StampLookup> stamps;
  std::atomic<bool> stamps_known{false};
  std::mutex stamps_lock;
  std::condition_variable stamps_told;
  std::size_t entries = 0;
  types::AttachmentList attachments;
  std::optional<std::string> root_hash;
  std::optional<fs::FileIdentity> identity;
  std::atomic<std::size_t> kept_by_stamps{0};
  std::atomic<bool> moved_by_stamps{false};
  // Set for the lean road: the reads stop where they stand.
  std::atomic<bool> stop{false};
  std::atomic<bool> wanted{false};
  std::condition_variable wanted_told;
  std::optional<types::IndexSummary> stopped;  // the summary of a stopped read

  std::unique_ptr<types::EarlyIndexCopy> early_copy;
  std::once_flag early_copy_begun;
  // The same for the walk's threads, which may read it as another begins it.
  std::atomic<types::EarlyIndexCopy*> early_copy_made{nullptr};
};

// What the reads of the lean road left and it no longer needs.
struct LeanSpent {
  explicit LeanSpent(BesideTheWalk& beside)
      : read(std::move(beside.read)),
        lookup(std::move(beside.lookup)),
        graph(std::move(beside.kept_graph)),
        file(std::move(beside.graph_file)),
        stamps(std::move(beside.stamps)) {}
  std::optional<CacheRead> read;
  CacheLookup lookup;
  std::optional<KeptGraph> graph;
  std::optional<GraphFile> file;
  std::optional<StampLookup> stamps;
};

// The lean road (OpenOptions::lean_unchanged) of a load whose walk found
// by the summary's stamps alone that nothing changed: the records are the
// summary's lean ones, in the walk's order, and the graph stays unread
// where its cache file holds it. False when the road cannot be taken; the
// load then goes on with the records read whole.
bool keep_lean(const OpenOptions& o, LoadedVault& v, BesideTheWalk& beside, std::vector<types::ParsedFile>& fresh,
               const std::shared_ptr<const std::vector<scanner::FileStamp>>& stamps) {
  if (!o.lean_unchanged || o.page_tables || !beside.reading || !beside.unchanged_by_stamps(fresh.size()) ||
      beside.attachments != v.attachments || !beside.root_hash || beside.root_hash->size() != 64 || !beside.identity)
    return false;
  // The history compares records only when it does not keep this very
  // summary as the state: lean records lack what it compares.
  if (!history::historical_index::kept_as_summary(v.root, *beside.root_hash, *beside.identity)) return false;
  types::IndexSummary* summary = beside.stop_reads();
  std::vector<std::size_t> entries(fresh.size());
  for (std::size_t i = 0; i < fresh.size() && summary; ++i) entries[i] = beside.stamps->find(fresh[i].path)->entry;
  // Read into the walk's own records of the same files, whose memory is
  // in use already.
  std::vector<types::ParsedFile>& records = fresh;
  std::uint64_t links = 0;
  bool read = false;
  // The kept graph's dead links are counted beside, when it was built
  // over the files in the order the walk gives them.
  const bool graph_kept = beside.graph_file && beside.graph_file->order == order_key(fresh, v.attachments);
  std::optional<std::size_t> dead;
  run_together([&] { read = summary && summary->lean_records(entries, records, links); },
               [&] {
                 if (graph_kept) dead = graph::LinkGraph::count_dead_links(beside.graph_file->graph());
               });
  if (!read) {
    beside.read_again(o.parts);
    return false;
  }
  v.files = std::move(records);
  const std::uint64_t n = v.files.size();
  v.counters.tier1_hits = n;
  v.stored_root_hash = beside.root_hash;
  if (o.records_ready) o.records_ready(v.root, v.files, nullptr, stamps, &*beside.root_hash);
  std::vector<bool> lean(v.files.size(), true);
  if (o.figures) {
    v.vault_root_hash = beside.root_hash;
    count_leaves(v, summary, &lean);
  }
  v.counted = LoadedVault::Counted{.links = links, .dead_links = 0};
  if (dead) {
    v.counted->dead_links = *dead;
    v.graph_unread = true;
  } else {
    build_graph(v, VaultLinks(v.files, *summary, lean));
    store_graph_cache(v);
    v.counted->dead_links = v.graph.dead_link_count();
  }
  v.records_summary = beside.identity;
  v.leaves = std::make_shared<LeafSource>(v.root, std::move(*summary), std::move(lean));
  if (o.keep_spent) v.spent = std::make_shared<const LeanSpent>(beside);
  return true;
}

// A load whose every record is its cached one: nothing is written, so the
// root hash is folded while the graph is built; both only read the records.
Status keep_unchanged(const OpenOptions& o, LoadedVault& v, BesideTheWalk& beside, CachedIndex& cached,
                      std::vector<bool>& lean, bool links_in_summary,
                      const std::shared_ptr<const std::vector<scanner::FileStamp>>& stamps) {
  std::optional<types::IndexSummary>& summary = cached.summary;
  std::optional<std::string>& cached_root_hash = cached.root_hash;
  if (cached_root_hash && cached_root_hash->size() != 64) cached_root_hash.reset();
  // A summary records the hash it was written with, folded from these
  // very records (a summary never outlives its records); a root hash
  // read from index.json alone is folded again.
  const std::optional<std::string> summary_root =
      cached.summary || cached.made_from ? cached_root_hash : std::optional<std::string>();
  if (o.records_ready) o.records_ready(v.root, v.files, nullptr, stamps, summary_root ? &*summary_root : nullptr);
  v.stored_root_hash = std::move(cached_root_hash);
  run_together(
      [&] {
        if (beside.graph_reading) beside.await_graph();
        else beside.kept_graph = read_graph_cache(v.root);
        if (!load_graph_cache(v, beside.kept_graph)) {
          if (links_in_summary) build_graph(v, VaultLinks(v.files, *summary, lean));
          else build_graph(v);
          store_graph_cache(v);
        }
        build_page_tables(o, v);
        // On this thread: the summary's lookups are one thread's at a time.
        if (o.figures) count_leaves(v, summary ? &*summary : nullptr, &lean);
      },
      [&] {
        if (o.figures) v.vault_root_hash = summary_root ? summary_root : vault_root_hex(v.files);
      });
  if (summary && o.parts == types::RecordParts::Leafless) v.records_summary = summary->file_identity();
  if (summary && !links_in_summary)
    v.leaves = std::make_shared<LeafSource>(v.root, std::move(*summary), std::move(lean));
  if (o.keep_spent) v.spent = std::make_shared<const CachedIndex>(std::move(cached));
  return {};
}

// A load with a change: the records are completed where the save needs
// them whole, then the root hash, the graph and the staged cache are made
// beside each other, and the cache is written.
Status save_changed(const OpenOptions& o, LoadedVault& v, BesideTheWalk& beside, CachedIndex& cached, Merged& merged,
                    bool links_in_summary, const std::shared_ptr<const std::vector<scanner::FileStamp>>& stamps) {
  std::optional<types::IndexSummary>& summary = cached.summary;
  std::vector<bool>& lean = merged.lean;
  const std::vector<bool>& same_as_cached = merged.same_as_cached;
  // Without lean records to complete below, the records are final now:
  // their reader need not wait for the root hash.
  const bool ready_now = !summary;
  if (ready_now && o.records_ready) o.records_ready(v.root, v.files, nullptr, stamps, nullptr);
  const bool save = !o.no_cache || o.rewrite_cache;
  const bool reusable = cached.files && beside.read_identity && same_as_cached.size() == v.files.size();
  // A cache that is rewritten needs whole records, but for the leafless
  // ones whose stored text and summary bytes it copies: those stay so, and
  // any the save cannot copy it asks for whole.
  if (save && summary && !links_in_summary && reusable) {
    std::vector<bool> retimed(lean.size());
    for (std::size_t i = 0; i < lean.size(); ++i) retimed[i] = lean[i] && !same_as_cached[i];
    if (Status s = complete_lean(v, *summary, retimed); !s) return s;
    for (std::size_t i = 0; i < lean.size(); ++i) lean[i] = lean[i] && same_as_cached[i];
    if (const auto id = summary->file_identity())
      v.summary_records = types::SummaryRecords{.device = id->device, .inode = id->inode, .same = same_as_cached};
    v.leaves = std::make_shared<LeafSource>(v.root, std::move(*summary), std::move(lean));
  } else if (save && summary) {
    if (Status s = complete_lean(v, *summary, lean); !s) return s;
  }
  if (!ready_now && o.records_ready)
    o.records_ready(v.root, v.files, v.summary_records ? &*v.summary_records : nullptr, stamps, nullptr);
  // The root hash and the graph only read the records, so their reader
  // has them first. An edit that left every page's links as they were (the
  // common case: prose typed between them) keeps the graph; the kept one
  // still names the same files in the same order, or it is built anew.
  bool graph_kept = false;
  run_together([&] { v.vault_root_hash = vault_root_hex(v.files); },
               [&] {
                 if (merged.links_as_cached && beside.graph_reading) {
                   beside.await_graph();
                   graph_kept = load_graph_cache(v, beside.kept_graph);
                 }
               });
  beside.graph_reading.reset();
  beside.kept_graph.reset();
  // Records made whole for the save.
  std::deque<types::ParsedFile> made;
  std::optional<types::StagedIndex> staged;
  std::optional<Error> save_error;
  const auto stage_cache = [&] {
    if (!save) return;
    std::optional<types::CacheReuse> reuse;
    if (reusable)
      reuse = types::CacheReuse{.identity = *beside.read_identity,
                                .records = cached.files->size(),
                                .unchanged = same_as_cached,
                                .whole = {},
                                .summary = nullptr,
                                .root_hash = v.vault_root_hash};
    if (reuse) reuse->early_copy = beside.early_copy.get();
    if (reuse && v.leaves) {
      reuse->whole = [&](std::size_t i) { return v.whole_record(i, made); };
      reuse->summary = &v.leaves->summary();
    } else if (reuse && cached.made_from) {
      reuse->summary = &*cached.made_from;
    }
    auto s = types::CacheIndex::stage(v.root, v.files, fold_vault_root, v.attachments, reuse ? &*reuse : nullptr);
    if (s) staged.emplace(std::move(*s));
    else save_error = std::move(s.error());
  };
  StagedGraph graph_file;
  // All three only read the records.
  run_together(stage_cache, [&] {
    if (!graph_kept) build_graph(v);
    if (save) graph_file = stage_graph_cache(v);
    build_page_tables(o, v);
  });
  if (!save) return {};
  start_cache_write(o, v, std::move(staged), std::move(save_error), std::move(graph_file));
  return {};
}

Status load_scan(const OpenOptions& o, LoadedVault& v) {
  v.no_cache = o.no_cache;
  BesideTheWalk beside(o, v.root);
  const std::function<void()> await_cache = [&] { beside.await_cache(); };
  const std::function<void()> begin_copy = [&] { beside.begin_copy(); };
  const std::function<void(const types::ParsedFile&)> parsed = [&](const types::ParsedFile& record) {
    beside.parsed(record);
  };
  const auto start = Clock::now();
  // The snapshot that follows the load takes the status of the files the
  // walk only stat'ed from it, rather than statting them again.
  auto walk_stamps = std::make_shared<std::vector<scanner::FileStamp>>();
  const StampAnswer from_stamps = [&](std::string_view rel, types::FileTime mtime) {
    return beside.stamp_answer(rel, mtime);
  };
  auto fresh = walk_fresh(o, v, beside.read, beside.lookup, await_cache, begin_copy,
                          o.records_ready ? walk_stamps.get() : nullptr, parsed, from_stamps);
  std::shared_ptr<const std::vector<scanner::FileStamp>> stamps;
  if (!walk_stamps->empty()) stamps = std::move(walk_stamps);
  if (fresh && keep_lean(o, v, beside, *fresh, stamps)) {
    v.counters.hash_time_ms = v.counters.section_time_ms = whole_ms(Clock::now() - start);
    return {};
  }
  beside.await_cache();
  if (beside.read && !*beside.read) return fail(std::move(beside.read->error()));
  if (!fresh) return fail(std::move(fresh.error()));
  v.counters.hash_time_ms = v.counters.section_time_ms = whole_ms(Clock::now() - start);

  CachedIndex cached = take_cached(beside.read);
  std::optional<types::IndexSummary>& summary = cached.summary;
  Merged merged;
  if (!cached.files) {
    v.files = std::move(*fresh);
    v.counters.files_hashed = v.files.size();
  } else {
    merged = merge_with_cache(*fresh, *cached.files, beside.lookup, summary.has_value(), o.parts, v);
  }
  // Rewriting a cache that would come out the same is skipped: every file
  // kept its cached record and no cached file went away.
  const bool unchanged = cached.files && v.counters.files_hashed == 0 && v.counters.tier2_hits == 0 &&
                         v.counters.files_dropped == 0 && cached.attachments == v.attachments;
  // A change the walk could not see (a page gone) begins the copy here.
  if (!unchanged && cached.files) beside.begin_copy();
  // (An unchanged load counts the leaves once its records are handed on.)
  if (!unchanged) count_leaves(v, summary ? &*summary : nullptr, &merged.lean);
  // Lean and Outline records leave their links in the summary.
  const bool links_in_summary = summary && o.parts != types::RecordParts::Leafless;
  // Outline records leave out the Merkle leaves, against which the sources
  // that groundings name are resolved.
  if (summary && o.parts == types::RecordParts::Outline && scanner::any_grounding_source(v.files)) {
    if (Status s = complete_lean(v, *summary, merged.lean); !s) return s;
  }
  if (!o.no_cache && unchanged) return keep_unchanged(o, v, beside, cached, merged.lean, links_in_summary, stamps);
  return save_changed(o, v, beside, cached, merged, links_in_summary, stamps);
}

Status load_at(const OpenOptions& o, const std::string& expr, LoadedVault& v) {
  const bool verbose = o.verbose > 0;
  auto start = Clock::now();
  auto snapshots = history::list_history_snapshots(v.root, "opening jj workspace for --at query");
  if (!snapshots) return fail(std::move(snapshots.error()));
  if (verbose)
    log_line(o.log, fmt::format("[skav] history: loaded {} snapshots duration_ms={}", snapshots->size(),
                                whole_ms(Clock::now() - start)));

  start = Clock::now();
  auto chosen = history::resolve_snapshot(expr, *snapshots);
  if (!chosen) return fail(std::move(chosen.error()).context(fmt::format("resolving --at expression {}", expr)));
  const history::SnapshotSummary& snap = *chosen;
  if (verbose)
    log_line(o.log, fmt::format("[skav] at: resolved {} \u2192 {} (change={}) duration_ms={}", expr, snap.timestamp,
                                snap.change_id, whole_ms(Clock::now() - start)));

  const auto hash = history::description_root_hash(snap.description);
  if (!hash)
    return fail(
        fmt::format("Snapshot {} has no vault_root_hash in its description. Run `skav index` to rebuild "
                    "the historical cache.",
                    snap.change_id));

  start = Clock::now();
  auto stored = history::load_historical_records(v.root, *hash, o.parts);
  if (!stored) return fail(std::move(stored.error()).context("reading historical index cache"));
  if (!*stored) {
    if (verbose)
      log_line(o.log, fmt::format("[skav] at: cache miss vault_root_hash={} duration_ms={}", *hash,
                                  whole_ms(Clock::now() - start)));
    return fail(
        fmt::format("No cached index for snapshot {} (vault_root_hash={}). Run `skav index` at that "
                    "point in time to populate the cache.",
                    snap.change_id, *hash));
  }
  if (verbose)
    log_line(o.log, fmt::format("[skav] at: cache hit vault_root_hash={} duration_ms={}", *hash,
                                whole_ms(Clock::now() - start)));
  v.files = std::move((*stored)->files);
  count_leaves(v);
  if (const auto& leaves = (*stored)->leaves) {
    v.counters.total_leaves = leaves->total;
    v.counters.dual_hash_leaves = leaves->dual_hash;
  }
  v.snapshot = SnapshotRecord{snap.change_id, snap.commit_id, snap.timestamp, snap.description};
  // A snapshot keeps no list of attachments: the links are counted under
  // today's, as the current vault counts them, so that an unchanged link
  // is no dead one.
  types::AttachmentList today;
  if (auto doc = types::CacheIndex::load_document(v.root); doc && *doc && (*doc)->attachments)
    today = std::move(*(*doc)->attachments);
  if ((*stored)->links) build_graph(v, HistoryLinks(v.files, **stored), &today);
  else build_graph(v, graph::RecordLinks(v.files), &today);
  build_page_tables(o, v);
  return {};
}

}  // namespace

Result<types::ParsedFile> LeafSource::whole(const types::ParsedFile& record) const {
  std::lock_guard held(lock_);
  types::ParsedFile out = record;
  if (summary_.complete(out)) return out;
  auto doc = types::CacheIndex::load_document(root_);
  if (!doc) return fail(std::move(doc.error()));
  const auto it = *doc ? (*doc)->files.find(record.path) : types::FileMap::iterator{};
  if (!*doc || it == (*doc)->files.end()) return fail("the index cache changed while it was read");
  out = std::move(it->second);
  out.mtime = record.mtime;
  return out;
}

const graph::LinkGraph& ensure_graph(LoadedVault& v) {
  if (!v.graph_unread) return v.graph;
  v.graph_unread = false;
  std::optional<KeptGraph> kept = read_graph_cache(v.root);
  if (load_graph_cache(v, kept)) return v.graph;
  if (v.leaves) build_graph(v, VaultLinks(v.files, v.leaves->summary(), std::vector<bool>(v.files.size(), true)));
  else build_graph(v);
  return v.graph;
}

CacheWrite::~CacheWrite() { finish(); }

void CacheWrite::start() {
  if (!put_in_place || task) return;
  task.emplace([this] { put_result = put_in_place(); });
}

Status CacheWrite::finish() {
  if (finished) return result;
  finished = true;
  if (put_in_place) {
    if (task) task->wait();
    else put_result = put_in_place();
    task.reset();
    put_in_place = {};
    if (!put_result) error = std::move(put_result.error());
  }
  if (error) result = tl::unexpected(*error);
  return result;
}

bool CacheWrite::wait_written() {
  if (finished) return static_cast<bool>(result);
  if (!task) return false;
  task->wait();
  return !error && static_cast<bool>(put_result);
}

void LoadedVault::finish_cache_write() {
  if (!cache_write) return;
  const std::shared_ptr<CacheWrite> write = std::move(cache_write);
  const bool was_finished = write->finished;
  if (Status s = write->finish(); s) {
    // Scanned paths are unique, so the file records the hash of `files`.
    stored_root_hash = write->hash;
  } else if (write->verbose > 0 && !was_finished) {
    log_line(write->log, fmt::format("Warning: failed to save cache: {}: {}", text::decode_lossy(write->path),
                                     s.error().message()));
  }
}

Result<const types::ParsedFile*> LoadedVault::whole_record(std::size_t i, std::deque<types::ParsedFile>& made) const {
  if (i >= files.size()) internal_fault("a record asked whole is not one of the load");
  if (!leaves || !leaves->leafless(i)) return &files[i];
  auto rec = leaves->whole(files[i]);
  if (!rec) return fail(std::move(rec.error()));
  made.push_back(std::move(*rec));
  return &made.back();
}

Result<std::string> resolve_vault_root(std::string_view dir) {
  const std::string typed(dir);
  char* real = ::realpath(typed.c_str(), nullptr);
  if (!real) return fail(Error::from_errno(errno).context(fmt::format("Cannot resolve vault directory: {}", typed)));
  std::string out(real);
  std::free(real);
  // The state folders are written to: never through a link that leads
  // out of the vault.
  for (const char* state : {"/.skav/jj", "/.skav/history", "/.skav/search"}) {
    if (Status inside = fs::check_stays_inside(out, out + state); !inside) return fail(std::move(inside.error()));
  }
  return out;
}

std::optional<std::string> vault_root_hex(const std::vector<types::ParsedFile>& files) {
  return types::cache::vault_root_hex(files, fold_vault_root);
}

Result<std::vector<types::ParsedFile>> scan_vault(const std::string& root, const scanner::ScanOptions& options) {
  return scanner::walk_vault_with(root, options, parse_page, scan_threads());
}

namespace {

// Rule blocks, whose checks may warn, sit in fenced code; a fence needs three
// backticks or tildes in a row. Blocks that cannot draw a warning need no
// parse either.
bool may_warn(std::string_view text) {
  const bool fence = text.find("```") != std::string_view::npos || text.find("~~~") != std::string_view::npos;
  return fence && scanner::may_draw_rule_warning(text);
}

types::ParsedFile name_record(std::string_view rel, std::string_view text, std::string_view name) {
  if (may_warn(text)) return parse_page(rel, text, name);
  types::ParsedFile rec;
  rec.path = std::string(rel);
  rec.page_name = std::string(name);
  return rec;
}

}  // namespace

Result<std::vector<types::ParsedFile>> scan_vault_names(const std::string& root, const scanner::ScanOptions& options) {
  return scanner::walk_vault_with(root, options, name_record, scan_threads());
}

Result<LoadedVault> load(const OpenOptions& options) {
  auto root = resolve_vault_root(options.dir);
  if (!root) return fail(std::move(root.error()));
  LoadedVault v;
  v.root = std::move(*root);
  Status s = options.at ? load_at(options, *options.at, v) : load_scan(options, v);
  if (!s) return fail(std::move(s.error()));
  return v;
}

}  // namespace skav::vault
