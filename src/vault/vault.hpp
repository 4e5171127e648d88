// Opening a vault: the canonical root, one record per page and rule file,
// the link graph and the figures of the load. Every front (the command
// line, the web server, MCP, the viewer) opens a vault here, from a small
// options record, and gets an error value back on failure; nothing here
// ends the process or writes to standard output.
//
// Without `at` the load merges a scan of the vault with the index cache
// `.skav/index.json`: a file whose modification time is unchanged keeps its
// cached record, one whose time changed but whose Merkle root did not keeps
// the cached record with the new time, and every other file takes its fresh
// record. With `at` it reads the records stored for a history snapshot and
// touches neither the pages nor the index cache.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/parallel.hpp"
#include "base/progress/progress.hpp"
#include "base/string_map.hpp"
#include "graph/link_graph.hpp"
#include "scanner/names.hpp"
#include "scanner/walk.hpp"
#include "types/index_summary.hpp"
#include "types/page.hpp"

namespace skav::vault {

class WalkTags;

// Where the service's verbose lines go (base/log.hpp): left empty, to the
// scope's or the process's sink.
using skav::log_line;
using skav::LogSink;

// The prose of the pages a load parsed, by path; filled on the walk's
// threads and taken once per page. It is most of every page and waits for
// the whole walk: the first `plain_budget` bytes of it are held as they
// are, and the rest compressed, so that a smaller vault's costs no packing
// and unpacking. A vault that spends the budget is a large one: from then
// on each page kept packs one held plain as well, so that all its prose
// ends up small.
class PageProse {
 public:
  static constexpr std::size_t kPlainBudget = std::size_t{64} << 20;
  explicit PageProse(std::size_t plain_budget = kPlainBudget) : plain_left_(plain_budget) {}
  void keep(std::string_view path, std::string prose);
  // Nothing for a page not kept (or whose prose no longer reads back).
  std::optional<std::string> take(const std::string& path);

 private:
  struct Kept {
    std::size_t size = 0;
    std::string bytes;  // a zstd frame, or the prose itself when not packed
    bool packed = false;
  };
  // The pages are spread over stripes by path, each under a lock of its
  // own: every walk thread keeps pages and every index thread takes them,
  // and at 100,000 pages one lock for all of them had the threads
  // sleeping on it more than working.
  static constexpr std::size_t kStripes = 64;
  struct Stripe {
    std::mutex lock;
    StringMap<Kept> by_path;
    std::vector<std::string> plain;  // paths held plain, to pack once the budget is spent
  };
  Stripe& stripe_of(std::string_view path);
  // Claims room for `size` plain bytes; false once the budget is spent.
  bool claim_plain(std::size_t size);
  // Packs one page held plain, looking from stripe `from` on.
  void pack_one_plain(std::size_t from);
  std::atomic<std::size_t> plain_left_;
  std::atomic<std::size_t> plain_listed_{0};  // entries of the stripes' plain lists
  std::array<Stripe, kStripes> stripes_;
};

struct OpenOptions {
  std::string dir{};  // the vault directory as given; load canonicalises it
  scanner::ScanOptions scan{};
  bool no_cache = false;  // neither read nor write the index cache
  // With no_cache: the cache is still not read, but the fresh scan is
  // written as the cache, so that a damaged one can be replaced.
  bool rewrite_cache = false;
  // A time expression: load the records stored for the snapshot it names.
  std::optional<std::string> at{};
  std::uint8_t verbose = 0;  // any count above 0 writes the verbose lines
  LogSink log{};
  // With Lean, the records kept from the index cache may be lean (see
  // types::RecordParts): for callers that read no more of them; with
  // Leafless they lack only their Merkle leaves, which LoadedVault::leaves
  // gives on request. The load figures and the cache file are the same
  // either way.
  types::RecordParts parts = types::RecordParts::Whole;
  // Off, a load that keeps every cached record leaves out what only the
  // index reports: the vault root hash (nothing) and the leaf counts (0).
  // For the queries, which read neither.
  bool figures = true;
  // Off, LoadedVault::page_index and page_names are left empty: for the
  // re-index, which reads neither.
  bool page_tables = true;
  // Off, LoadedVault::page_names alone is left empty: for the queries,
  // which read the graph's own set of names (the same names).
  bool page_names = true;
  // Progress of the long steps (pages scanned; documents indexed by a
  // re-index), for a front that shows it.
  progress::Callback progress{};
  // Given, it keeps the prose text of every page the walk parses (from the
  // bytes that page's record was made of), for a search index build that
  // follows the load.
  PageProse* keep_prose = nullptr;
  // Given, it keeps the frontmatter tags of every page the walk parses,
  // for the tags side file written after the load.
  WalkTags* keep_tags = nullptr;
  // Given, it is called once on the loading thread with the vault root and
  // the records as soon as they are final (before the cache is written and
  // the graph built), so that work over the records alone can start
  // beside the rest of the load, with which of them are the index
  // summary's own unchanged when the load knows, and the status the walk
  // took of the files it only stat'ed (see scanner::WalkWatch::stamps;
  // null when it took none), and the records' root hash when the load has
  // it without folding (null otherwise). Not called on the `at` road.
  std::function<void(
      const std::string& root, const std::vector<types::ParsedFile>& files, const types::SummaryRecords* kept,
      const std::shared_ptr<const std::vector<scanner::FileStamp>>& stamps, const std::string* root_hash)>
      records_ready{};
  // Given, the walk tells the first the vault root and the count of files
  // it listed (with an estimate of their bytes), before reading any, then
  // the second each record it parsed,
  // by its place in that listing (see scanner::WalkWatch): for work over
  // the records that starts before they are final. Called on the walk's
  // threads, and only when it reads on several.
  std::function<void(const std::string& root, std::size_t files, std::uint64_t bytes)> files_listed{};
  std::function<void(std::size_t at, const types::ParsedFile& record)> record_parsed{};
  // The cache files are put in place (fsync, rename) on a thread of their
  // own while the caller goes on; LoadedVault::finish_cache_write waits
  // for them and says what the load would have said of a failure. For a
  // caller with more to do before it needs them on disk.
  bool defer_cache_write = false;
  // On, what a load that keeps every cached record read and no longer
  // needs (the cache read the records came from, the index summary) goes
  // to LoadedVault::spent instead of being freed: for a front that keeps
  // the vault until the process ends, which would free a large vault's
  // cache read node by node before its query starts.
  bool keep_spent = false;
  // On, a load that finds by the index summary alone that every file is
  // unchanged (no file's time moved, none came or went, the history keeps
  // the summary as its state) reads no record whole: the records are the
  // summary's lean ones with their diagnostics (their links and leaves
  // given through `leaves`), and the graph is left unread, its figures in
  // LoadedVault::counted. For the re-index, which reads neither of them
  // then; needs page_tables off.
  bool lean_unchanged = false;
};

inline constexpr std::string_view kScanningStep = "scanning pages";

// The history snapshot a vault was loaded at; `timestamp` in RFC 3339.
struct SnapshotRecord {
  std::string change_id;
  std::string commit_id;
  std::string timestamp;
  std::string description;
  friend bool operator==(const SnapshotRecord&, const SnapshotRecord&) = default;
};
constexpr auto json_shape(json::Of<SnapshotRecord>) {
  return json::record<SnapshotRecord>("SnapshotRecord", json::field("change_id", &SnapshotRecord::change_id),
                                      json::field("commit_id", &SnapshotRecord::commit_id),
                                      json::field("timestamp", &SnapshotRecord::timestamp),
                                      json::field("description", &SnapshotRecord::description));
}

// How one load went. On the `at` road everything but the two leaf counts
// is 0.
struct LoadCounters {
  std::uint64_t hash_time_ms = 0;  // the walk, in whole milliseconds
  std::uint64_t section_time_ms = 0;
  std::uint64_t tier1_hits = 0;     // kept by an unchanged modification time
  std::uint64_t tier1_misses = 0;   // tier2_hits + tier2_misses
  std::uint64_t tier2_hits = 0;     // time changed, content unchanged
  std::uint64_t tier2_misses = 0;   // reparsed files that the cache held
  std::uint64_t files_hashed = 0;   // files whose fresh record is used
  std::uint64_t files_dropped = 0;  // cached files that the scan no longer found
  std::uint64_t total_leaves = 0;
  std::uint64_t dual_hash_leaves = 0;
};

// The loaded vault. A plain value rather than a shared handle: load fills
// it and nothing changes it afterwards, and none of its members (the graph
// included) fills a cache on a read, so one value may be read from any
// number of threads at once. A caller that keeps it on its stack, moves it
// into an optional or reads it through the result needs nothing more; one
// that hands it to other threads or swaps it while others read moves it
// into a SharedVault.
// The Merkle leaves of the records a Leafless load took from the index
// summary without them, given on request. Safe to ask from any thread.
class LeafSource {
 public:
  LeafSource(std::string root, types::IndexSummary summary, std::vector<bool> leafless)
      : root_(std::move(root)), summary_(std::move(summary)), leafless_(std::move(leafless)) {}
  // Whether record `i` of the load lacks its leaves.
  bool leafless(std::size_t i) const { return i < leafless_.size() && leafless_[i]; }
  // A leafless `record` with its leaves; from index.json should the
  // summary fail. An error when neither holds it any more.
  Result<types::ParsedFile> whole(const types::ParsedFile& record) const;
  const types::IndexSummary& summary() const { return summary_; }

 private:
  std::string root_;
  mutable std::mutex lock_;
  mutable types::IndexSummary summary_;
  std::vector<bool> leafless_;
};

// Cache files a load wrote under temporary names, being put in place.
// Holds none of the records. Destroyed, it waits for the files first.
struct CacheWrite {
  CacheWrite() = default;
  CacheWrite(const CacheWrite&) = delete;
  CacheWrite& operator=(const CacheWrite&) = delete;
  ~CacheWrite();
  void start();     // on a thread of its own
  Status finish();  // waits (or does it here, when not started)
  // Waits for a started write and tells whether its files went in place,
  // leaving what finish reports as it is.
  bool wait_written();

  LogSink log;
  std::uint8_t verbose = 0;
  std::string path;                 // index.json, as a failure names it
  std::optional<std::string> hash;  // the root hash the file records
  std::optional<Error> error;       // a failure while the files were written
  std::function<Status()> put_in_place;
  Status put_result;
  std::optional<BackgroundTask> task;
  bool finished = false;
  Status result;
};

struct LoadedVault {
  graph::LinkGraph graph;
  // What the graph's links were resolved with, over `page_index` and
  // `attachments`, for readers that must resolve as it did; nothing when
  // the graph was read from its cache file or built for a past snapshot.
  std::shared_ptr<const graph::LinkResolver> link_resolver;
  std::string root;                        // canonical
  std::optional<SnapshotRecord> snapshot;  // on the `at` road only
  StringSet page_names;
  std::vector<types::ParsedFile> files;
  std::vector<scanner::PageEntry> page_index;  // (page name, path) of each record of `files`
  // The vault's other files, which attachment links name (empty on the
  // `at` road: a snapshot keeps no list).
  types::AttachmentList attachments;
  // The vault root hash of `files`, computed in memory on the scan road;
  // nothing on the `at` road or when no record has a Merkle summary.
  std::optional<std::string> vault_root_hash;
  // What `.skav/index.json` records as its vault root hash after the load
  // (as cache::read_index_root_hash would read it), when the loader knows:
  // it wrote the file, or left the file it read unchanged. Unknown under
  // no_cache, on the `at` road and after a failed save.
  std::optional<std::optional<std::string>> stored_root_hash;
  LoadCounters counters;
  // Loaded under no_cache: the readers of side caches keep away too.
  bool no_cache = false;
  // After a Leafless load, what completes the records that lack leaves;
  // nothing when every record is whole.
  std::shared_ptr<LeafSource> leaves;
  // When every record is the index summary's own, read from it as it
  // stands (a Leafless load that kept the cache unchanged): that summary
  // file's identity.
  std::optional<fs::FileIdentity> records_summary;
  // After a Leafless load that rewrote the cache: which records are those
  // of the summary `leaves` holds, unchanged.
  std::optional<types::SummaryRecords> summary_records;
  // Record `i` of `files` whole: the record itself, or its completed form
  // kept in `made` (which must outlive the pointer).
  Result<const types::ParsedFile*> whole_record(std::size_t i, std::deque<types::ParsedFile>& made) const;
  // The cache files of a load with defer_cache_write, until
  // finish_cache_write.
  std::shared_ptr<CacheWrite> cache_write;
  // What a keep_spent load read and no longer needs, freed with the vault.
  std::shared_ptr<const void> spent;
  // After a lean_unchanged load that found nothing changed: the records'
  // links and the graph's dead links, counted without either. `graph` is
  // empty then until ensure_graph reads it.
  struct Counted {
    std::uint64_t links = 0, dead_links = 0;
  };
  std::optional<Counted> counted;
  bool graph_unread = false;
  // Waits for the cache files; then stored_root_hash is known, or under
  // verbose the failure's warning line has gone to the log.
  void finish_cache_write();
};
using SharedVault = std::shared_ptr<const LoadedVault>;

// v's graph, read from its cache file (or built from the records) first
// when the load left it unread.
const graph::LinkGraph& ensure_graph(LoadedVault& v);

// `dir` made absolute and canonical; fails with "Cannot resolve vault
// directory: <dir>" and the platform's reason.
Result<std::string> resolve_vault_root(std::string_view dir);

// Opens the vault: either a whole LoadedVault or an error, never a part.
// Under verbose the lines of the `at` road and a failed cache save go to
// the log sink.
Result<LoadedVault> load(const OpenOptions& options);

// Every page and rule file of the vault as fresh records, in walk order,
// without the index cache.
Result<std::vector<types::ParsedFile>> scan_vault(const std::string& root, const scanner::ScanOptions& options);
// The same walk, with the same failures and warnings, for a reader of the
// records' paths and page names alone: a page whose text can hold no rule
// block (no fence) is read but not parsed.
Result<std::vector<types::ParsedFile>> scan_vault_names(const std::string& root, const scanner::ScanOptions& options);

// The vault root hash of records, as 64 hex digits; nothing when no record
// has a Merkle summary.
std::optional<std::string> vault_root_hex(const std::vector<types::ParsedFile>& files);

// Whole milliseconds of a duration, as every figure of the service counts.
template <class D>
std::uint64_t whole_ms(D d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace skav::vault
