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
