// The pieces of `watch` below its main loop: event timestamps, which
// changed paths count, the differences between two loaded states, and the
// workers that run `--exec` commands and take snapshots off the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json/value.hpp"
#include "main/commands/vault_front.hpp"
#include "watch/channel.hpp"
#include "watch/watcher.hpp"

namespace skav::main {

// "2024-02-29T23:59:59Z" for an instant given as whole seconds since 1970;
// instants before 1970 give 1970-01-01T00:00:00Z.
std::string utc_timestamp_at(std::int64_t unix_seconds);
// The current instant, seconds truncated.
std::string utc_timestamp_now();

// The changed Markdown pages of one batch, in the order they were first
// reported, each once.
struct PendingSet {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  // Something changed that the paths do not describe: an overflow, a
  // watcher error, a folder moved or removed as a whole. The batch is then
  // reloaded even without paths, and the pages whose records changed are
  // named too.
  bool full_reload = false;

  bool empty() const { return paths.empty() && !full_reload; }
  void add(std::string path) {
    if (seen.insert(path).second) paths.push_back(std::move(path));
  }
  void clear() {
    paths.clear();
    seen.clear();
    full_reload = false;
  }
};

// True for a path whose extension is exactly "md".
bool is_markdown_path(std::string_view path);
// True when a component of `path` relative to `root` (the whole path when
// it is not under the root) is ".skav".
bool under_state_dir(std::string_view path, std::string_view root);

// Adds what one watcher message says about Markdown pages to `pending`.
void collect_watch_paths(const watch::Message& message, const std::string& root, PendingSet& pending);

// The file name without its last extension; nothing when that is not UTF-8.
std::optional<std::string> file_stem(std::string_view path);

// What the events of a batch compare: page names, (from, to) link pairs,
// orphan names and (source, target) dead-link pairs; pairs joined by NUL.
struct StateSets {
  std::unordered_set<std::string> pages, links, orphans, dead_links;
};
StateSets state_sets(const LoadedVault& vault);

// The event objects that turn state `before` into state `after`, in
// emission order (page, link, orphan and dead-link additions and removals),
// each object already carrying "event" and "timestamp"; within one kind
// sorted by their names.
std::vector<json::Value> state_events(const StateSets& before, const StateSets& after, const std::string& timestamp);

// The "index_ready" object of a loaded vault.
json::Value ready_event(const LoadedVault& vault, const std::string& timestamp);

// Paths (relative to the root) of the Markdown records that differ between
// the two states: added, removed, or with other content. For batches whose
// changed paths are not the whole story.
std::vector<std::string> changed_record_paths(const LoadedVault& before, const LoadedVault& after);

// One compact JSON line (without its line break).
std::string event_line(const json::Value& event);

// Runs `--exec` commands on a fixed number of threads, fed by a bounded
// queue: a burst of events never starts more than `threads` children at
// once, and a queue that is full drops the command with a warning rather
// than hold up the watch.
class ExecPool {
 public:
  static constexpr std::size_t kQueueLimit = 10000;
  ExecPool(std::string command, unsigned threads);
  // Leaves running commands to finish on their own.
  ~ExecPool();
  ExecPool(const ExecPool&) = delete;
  ExecPool& operator=(const ExecPool&) = delete;

  void submit(std::string line, std::string event_name);

  struct Job {
    std::string line;
    std::string event_name;
  };

 private:
  struct Shared {
    std::string command;
    watch::Channel<Job> jobs{kQueueLimit};
  };
  std::shared_ptr<Shared> shared_;
};

// Takes history snapshots on one thread of its own, the newest request
// replacing one not yet started: the snapshot records the vault as it is
// on disk when it runs, so a superseded request would record the same
// state. Each snapshot also stores the historical index of its records.
class SnapshotWorker {
 public:
  struct Job {
    std::string root;
    std::optional<std::string> hash;                              // of `files`
    std::shared_ptr<const std::vector<types::ParsedFile>> files;  // never null
    scanner::ScanOptions scan{};                                  // of the scan that gave `files`
  };

  explicit SnapshotWorker(bool verbose);
  ~SnapshotWorker();
  SnapshotWorker(const SnapshotWorker&) = delete;
  SnapshotWorker& operator=(const SnapshotWorker&) = delete;

  void submit(Job job);
  // Stops taking requests and waits at most `limit` for the work already
  // asked for; true when it is done. Call again to keep waiting.
  bool finish(std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace skav::main
