// Changes made to the vault outside the server while it runs: the file
// watcher's filter and debounce, and the processing of one batch of
// changed Markdown files (shared with the git HEAD poller): re-index,
// snapshot, merge into the live documents, tell every editor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "collab/flush.hpp"

namespace skav::watch {
class Watcher;
}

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

// The watcher on a thread of its own: kept paths collect until 500 ms
// pass without another, then go to process_batch as one batch. An
// overflow counts as a change of every loaded page's file.
class FsWatchLoop {
 public:
  explicit FsWatchLoop(FlushEnv env);
  ~FsWatchLoop();
  FsWatchLoop(const FsWatchLoop&) = delete;
  FsWatchLoop& operator=(const FsWatchLoop&) = delete;

 private:
  void run();
  FlushEnv env_;
  std::unique_ptr<watch::Watcher> watcher_;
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
