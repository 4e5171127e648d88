// Carrying live documents back into the vault: the flush of one page (the
// file, the re-index, the search index, the commit naming the editors, the
// history snapshot, the on-save hooks), the flush loop that runs it once
// editing pauses and evicts idle documents, and the write-ahead-log
// recovery at start-up. What belongs to the server (its index, access
// cache, git lock) comes in through FlushEnv.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "collab/hub.hpp"
#include "collab/save_hooks.hpp"
#include "collab/self_writes.hpp"
#include "collab/store.hpp"
#include "collab/wal.hpp"
#include "history/records.hpp"

namespace skav::vault {
struct LoadedVault;
class GitHandle;
class RootIdentity;
}  // namespace skav::vault
namespace skav::acl {
struct AclContext;
}

namespace skav::collab {

inline constexpr std::uint64_t kForceFlushLogBytes = 10'485'760;
inline constexpr std::chrono::seconds kFlushTick{1};

// The fixed identity of commits no known user made.
inline constexpr std::string_view kServerIdentity = "skav-crdt";
// The one person of single-user mode: who edits, saves and restores, and
// whose name the live cursor shows.
inline constexpr std::string_view kLocalUser = "skav";
inline constexpr std::string_view kGitLockPoisoned = "poisoned lock: another task failed inside";

struct FlushEnv {
  std::string vault_root;
  std::string theme;
  std::vector<std::string> exclude;
  bool include_hidden = false;
  std::shared_ptr<CrdtStore> store;
  std::shared_ptr<WalStore> wal;
  std::shared_ptr<SelfWriteSet> self_writes;
  std::shared_ptr<SaveHookWorker> hooks;  // none: no on-save hooks run
  // The vault-relative path of the index's first record whose slug is the
  // page (ASCII case ignored); none when there is none.
  std::function<std::optional<std::string>(std::string_view page)> find_page;
  // The vault-relative paths of the index's files below the folder
  // `folder` (vault-relative): what a folder moved or renamed took along.
  std::function<std::vector<std::string>(std::string_view folder)> files_under;
  // Puts a freshly loaded vault in service: the server's index, and its
  // access decisions on the loaded rules' version.
  std::function<void(std::shared_ptr<const vault::LoadedVault>)> install;
  // The vault's git repository (looked for at each write while there is
  // none); none: no commits.
  std::shared_ptr<vault::GitHandle> git;
  // For outside changes: the hub their messages go out on, the root hash
  // of the index in service, and the lock that lets one batch run at a
  // time (the watcher's and the git poller's alike).
  std::shared_ptr<WsHub> hub;
  std::function<std::optional<std::string>()> current_root_hash;
  std::shared_ptr<std::mutex> batch_lock = std::make_shared<std::mutex>();
  // Who may edit what, for telling of outside changes to pages a
  // registered user may not edit; none: no such check.
  std::shared_ptr<const acl::AclContext> acl;
  // The root's folder as the server found it: no page is written, and
  // nothing re-indexed, at a root moved or gone since (the logs stay).
  // None: not checked.
  std::shared_ptr<const vault::RootIdentity> root_id;
  LogSink log;
};

struct FlushResult {
  std::string page;
  std::vector<std::string> warnings;
  std::optional<std::string> vault_root_hash;  // none when re-indexing failed
};

struct CommitIdentity {
  std::string author_name;
  std::string author_id;
  std::vector<history::CoAuthor> co_authors;  // (name, e-mail)
  std::string message;
};

// A name as it may stand in a signature or a trailer: without "<", ">"
// and control characters, trimmed; the id when nothing is left.
std::string signature_name(std::string_view name, std::string_view id);
// The author is the last editor, the others co-authors in order; an
// editor without a readable profile counts as the fixed identity.
CommitIdentity commit_identity(const std::string& vault_root, std::string_view page,
                               const std::vector<std::string>& editors);

// The file of the page: the index's record, else the path the store knows.
std::string page_file(const FlushEnv& env, std::string_view page);
// Writes `markdown` to `path` atomically, recorded in the self-write set
// first; refused when the vault's folder is gone or moved.
Status write_page_file(const FlushEnv& env, const std::string& path, const std::string& markdown);

// Nothing when the page is not loaded, clean, or its file could not be
// written (said on the log).
std::optional<FlushResult> flush_page(const FlushEnv& env, std::string_view page);
// Several pages written one by one, then re-indexed, snapshotted and put
// in place once; a result for each page that was written.
std::vector<FlushResult> flush_pages(const FlushEnv& env, const std::vector<std::string>& pages);
// One tick of the loop: forced flushes, debounced flushes, idle eviction.
void flush_pass(const FlushEnv& env);

// At a graceful stop, with the loop ended: every page with edits not yet
// in its file is written (debounce or not), then re-indexed and committed
// once. Pages are written until `limit` has passed; those not reached, and
// those whose write fails, keep their logs for the next start.
std::vector<FlushResult> flush_all(const FlushEnv& env, std::chrono::milliseconds limit);
inline constexpr std::chrono::seconds kStopFlushTime{10};

// The loop on a thread of its own, one pass per tick, until destroyed.
class FlushLoop {
 public:
  explicit FlushLoop(FlushEnv env, std::chrono::milliseconds tick = kFlushTick);
  ~FlushLoop();
  FlushLoop(const FlushLoop&) = delete;
  FlushLoop& operator=(const FlushLoop&) = delete;

 private:
  FlushEnv env_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Replays every pending log once, before the server serves anyone: each
// page is rebuilt from its log's base and batches, merged with the file
// when the file changed since the base (a copy of the replayed text goes
// to .skav/recovery/), and flushed. A page whose flush fails keeps its log.
void recover_all(const FlushEnv& env);

// <vault>/.skav/recovery/<page with "/" as "--">.md
std::string recovery_copy_path(const std::string& vault_root, std::string_view page);

}  // namespace skav::collab
