// Re-indexing: one call brings every derived store of a vault up to date
// (the index cache through the load, a history snapshot with the
// historical index of the loaded records, the full-text search index) and
// reaches the post-index point, returning what it found. The pieces that
// other fronts run on their own (recording a state in the history,
// rebuilding the search index) are here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "base/progress/progress.hpp"
#include "search_index/index.hpp"
#include "types/page.hpp"
#include "vault/vault.hpp"

namespace skav::vault {

// The summary of a re-index, in the order it is shown.
struct IndexSummary {
  std::uint64_t files_scanned = 0;
  std::uint64_t links_found = 0;  // embeds included
  std::uint64_t dead_links = 0;
  std::uint64_t diagnostics = 0;
  std::uint64_t elapsed_ms = 0;  // the load alone
  std::uint64_t search_index_docs = 0;
  std::uint64_t search_index_size_kb = 0;
};
constexpr auto json_shape(json::Of<IndexSummary>) {
  using S = IndexSummary;
  return json::record<S>("IndexSummary", json::field("files_scanned", &S::files_scanned),
                         json::field("links_found", &S::links_found), json::field("dead_links", &S::dead_links),
                         json::field("diagnostics", &S::diagnostics), json::field("elapsed_ms", &S::elapsed_ms),
                         json::field("search_index_docs", &S::search_index_docs),
                         json::field("search_index_size_kb", &S::search_index_size_kb));
}

// What recording one state in the history came to. Neither failure stops
// the other step.
struct HistoryRecord {
  std::optional<Error> snapshot_error;
  // The change id of the snapshot taken; nothing when the newest snapshot
  // already recorded the hash, or when taking it failed.
  std::optional<std::string> created;
  std::uint64_t snapshot_ms = 0;
  std::optional<Error> index_error;  // storing the historical index failed
};

// Takes a snapshot of `files` as they are on disk under `hash` (creating
// the history on first use), then, when there is a hash, stores the historical
// index of `files` under it, whatever became of the snapshot. `hash` must
// be the hash of `files` themselves, or `--at` would later return another
// state for it.
// Records that lack their Merkle leaves are made whole through `whole`
// where the history writes them in full. `index_summary`, given, waits for
// the index summary of `files` to be in place and names it, so that the
// history can keep the state as that file rather than write it again.
// `records_summary`, given, is the identity of an index summary whose
// records `files` are, as read from it (LoadedVault::records_summary).
using WholeRecord = std::function<Result<const types::ParsedFile*>(const types::ParsedFile&)>;
HistoryRecord record_history(const std::string& root, const std::optional<std::string>& hash,
                             const std::vector<types::ParsedFile>& files, const WholeRecord& whole = {},
                             const std::function<std::optional<std::string>()>& index_summary = {},
                             const std::optional<fs::FileIdentity>& records_summary = std::nullopt);

// How long a re-index waits for another one of the same vault.
inline constexpr std::chrono::milliseconds kReindexLockWait{60'000};

// `.skav/reindex.lock`
std::string reindex_lock_path(const std::string& root);

// The lock that serialises the re-indexing of one vault: every writer of
// its index cache, history and search index takes it before writing. It is
// a flock on reindex_lock_path between processes, and within one process
// (watch's batches and its snapshots) a mutex taken first, so a process
// waits on itself silently.
class ReindexLock {
 public:
  ReindexLock(ReindexLock&&) = default;
  ReindexLock& operator=(ReindexLock&&) = default;
  ~ReindexLock() = default;  // the file lock goes first, then the mutex

 private:
  ReindexLock(std::unique_lock<std::timed_mutex> local, fs::FileLock file)
      : local_(std::move(local)), file_(std::move(file)) {}
  std::unique_lock<std::timed_mutex> local_;
  fs::FileLock file_;
  friend Result<ReindexLock> lock_reindex(const std::string&, std::chrono::milliseconds, const LogSink&);
};

// Takes the re-index lock of the vault at `root` (a resolved root), waiting
// at most `wait` for it, with a line to the log when another process holds
// it. Fails (Conflict) when it is still held by then.
Result<ReindexLock> lock_reindex(const std::string& root, std::chrono::milliseconds wait = kReindexLockWait,
                                 const LogSink& log = {});

// `load` under the vault's re-index lock, for a front that refreshes the
// index cache on its own (watch); the lock is released on return.
Result<LoadedVault> load_for_reindex(const OpenOptions& options, std::chrono::milliseconds wait = kReindexLockWait);

struct ReindexReport {
  // Records kept from the index cache may lack their Merkle leaves
  // (types::RecordParts::Leafless); vault.leaves gives them until the
  // history has stored its state, and is empty after when a snapshot was
  // taken beside it. The page index and page names are left empty
  // (OpenOptions::page_tables).
  LoadedVault vault{};
  IndexSummary summary{};
  // Nothing for a vault loaded at a past snapshot: its records are not the
  // vault's current state, so they are neither recorded nor indexed.
  std::optional<HistoryRecord> history{};
  bool search_rebuilt = false;
  std::uint64_t search_build_ms = 0;
};

struct ReindexOptions {
  OpenOptions open{};
  // Called once the summary is known and before the post-index point, so
  // that what a front shows of the summary comes before anything the hooks
  // say. A failure ends the re-index there.
  std::function<Status(const ReindexReport&)> on_summary{};
  // How long to wait for another re-index of the same vault.
  std::chrono::milliseconds lock_wait = kReindexLockWait;
};

// Loads the vault, records it in the history (the snapshot and the
// historical index under the loaded records' own root hash), brings the
// search index up to date (rebuilt when a file was reparsed or dropped,
// when it is missing, and always, after its removal, under no_cache), and
// reaches the post-index point, all but the last under the vault's
// re-index lock (lock_reindex). Under verbose the snapshot outcome, the
// load figures and the search index figures go to the log sink as they
// happen. Fails with the load's error, "removing search index directory
// <path>", "building search index", the lock's error, or the error of
// on_summary or of the post-index point; the history only warns.
Result<ReindexReport> reindex(const ReindexOptions& options);

// `.skav/search` under the vault root.
std::string search_index_dir(const std::string& root);

// The progress step of the search index build.
inline constexpr std::string_view kIndexingStep = "indexing documents";

struct SearchIndexUpdate {
  bool built = false;  // false: the index already held these records' state
  search_index::BuildReport report{};
};

// Brings `.skav/search` to one document per record: nothing when the
// index's recorded state is already that of the records, else the changed
// documents in one transaction (an index that cannot be opened is built
// anew). Progress goes to `progress` as documents are handled. Pages whose
// prose the load kept in `prose` are not read again.
Result<SearchIndexUpdate> update_search_index(const std::string& root, const std::vector<types::ParsedFile>& files,
                                              const progress::Callback& progress, PageProse* prose = nullptr);

// Makes `.skav/search` hold one document per record.
Status rebuild_search_index(const std::string& root, const std::vector<types::ParsedFile>& files);

// The index `.skav/search` holds, opened for reading (search_index::
// open_existing): none when there is none.
Result<std::optional<search_index::SearchIndex>> open_search_index(const std::string& root);

}  // namespace skav::vault
