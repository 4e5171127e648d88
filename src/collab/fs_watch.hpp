// Changes made to the vault outside the server while it runs: the file
// watcher's filter and debounce, and the processing of one batch of
// changed Markdown files (shared with the git HEAD poller): re-index,
// snapshot, merge into the live documents, tell every editor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/fs/unique_fd.hpp"
#include "collab/flush.hpp"
#include "watch/watcher.hpp"

namespace skav::collab {

inline constexpr std::chrono::milliseconds kWatchDebounce{500};

// Who made a git batch's change.
struct CommitAuthor {
  std::string name;
  std::string email;
};

// Whether a changed path counts: a Markdown file (extension exactly "md")
// not under node_modules, .git, .skav, a nested vault or (without
// include_hidden) a hidden directory. Hidden file names count.
bool is_watched_page(const std::string& vault_root, const std::string& path, bool include_hidden);

// The page key of a path under the vault: its relative path without
// ".md"; none for anything else.
std::optional<std::string> page_key_of(const std::string& vault_root, const std::string& path);

// One batch, alone (under env.batch_lock). The new root hash when the
// vault's content changed, else nothing.
std::optional<std::string> process_batch(const FlushEnv& env, const std::vector<std::string>& paths,
                                         const std::optional<CommitAuthor>& actor);

// Lets a reader wait for the outside changes made before it asked, so
// that its answer is never older than the files: the watcher takes in what
// the kernel has queued and handles a waiting batch at once, without its
// quiet period.
class WatchSync {
 public:
  WatchSync();
  WatchSync(const WatchSync&) = delete;
  WatchSync& operator=(const WatchSync&) = delete;

  // Whether the watcher may hold changes the index has not taken in:
  // events queued in the kernel, events read and not yet handled, or a
  // batch waiting or under way. Cheap: no thread is asked.
  bool behind() const;
  // Waits until everything queued before the call is handled, at most
  // `limit`; false when the limit passed first.
  bool catch_up(std::chrono::milliseconds limit);
  static constexpr std::chrono::milliseconds kCatchUpLimit{3000};

 private:
  friend class FsWatchLoop;
  std::uint64_t asked() const;
  void answer(std::uint64_t ticket);

  fs::UniqueFd wake_;        // the loop's doorbell (eventfd)
  std::atomic<int> fd_{-1};  // the watch's inotify descriptor; -1: none
  std::atomic<bool> reading_{false};
  std::atomic<std::size_t> waiting_{0};  // kept paths not handled yet, or a batch under way
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t asked_ = 0;     // under mu_
  std::uint64_t answered_ = 0;  // under mu_
};

// The watcher on a thread of its own: kept paths collect until 500 ms
// pass without another, then go to process_batch as one batch (at once
// when a reader asks through the WatchSync). A folder renamed or moved
// out stands for the pages the index has under it, one renamed or moved
// in for the pages it holds. An overflow counts as a change of every
// loaded page's file. When the root's folder goes away (or another takes
// its place) nothing is processed until the folder the server started with
// is back, which then counts as a change of everything.
class FsWatchLoop {
 public:
  explicit FsWatchLoop(FlushEnv env, std::shared_ptr<WatchSync> sync = nullptr);
  ~FsWatchLoop();
  FsWatchLoop(const FsWatchLoop&) = delete;
  FsWatchLoop& operator=(const FsWatchLoop&) = delete;

 private:
  struct Pending;
  bool start_watch();
  void run();
  void take_events(Pending& pending);
  void keep_change(const watch::Change& change, Pending& pending);
  void run_batch(Pending& pending);
  bool root_in_place() const;

  FlushEnv env_;
  std::shared_ptr<WatchSync> sync_;
  std::optional<watch::TreeWatch> tree_;
  fs::UniqueFd stop_;          // eventfd that ends the thread
  bool watch_failed_ = false;  // made again after the root came back, and failed
  std::thread thread_;
};

}  // namespace skav::collab

namespace skav::history {
class GitRepository;
}

namespace skav::collab {

// Checks the vault's git HEAD every `interval` (zero: never, with
// "git-poll: disabled (interval=0)"); when it moved, the Markdown files
// that differ between the two commits go to process_batch with the new
// commit's author.
class GitPoller {
 public:
  // Runs `fn` on the repository under the server's git lock.
  using WithRepo = std::function<void(const std::function<void(history::GitRepository&)>& fn)>;
  GitPoller(FlushEnv env, WithRepo with_repo, std::chrono::milliseconds interval);
  ~GitPoller();
  GitPoller(const GitPoller&) = delete;
  GitPoller& operator=(const GitPoller&) = delete;

 private:
  void run(std::chrono::milliseconds interval);
  FlushEnv env_;
  WithRepo with_repo_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace skav::collab
