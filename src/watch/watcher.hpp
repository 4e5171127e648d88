// Recursive file watching over Linux inotify.
//
// A TreeWatch holds one inotify instance watching a directory tree: every
// directory below the root gets a watch of its own, directories that appear
// later (created or moved in) are watched as they appear and scanned, so
// files made in them before their watch landed are still reported, and
// directories that go away lose their watches. A Watcher runs a TreeWatch
// on a thread of its own and delivers into a channel.
//
// What arrives is a Change with absolute paths, or an error value. A change
// on a directory stands for its whole subtree. Overflow means the kernel
// dropped events: the receiver must treat everything as changed.
// Directories named ".skav" or ".git", and those the filter refuses, are
// never watched; symbolic links are never followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "watch/channel.hpp"

namespace skav::watch {

enum class ChangeKind : std::uint8_t { Created, Modified, Removed, Renamed, Overflow };

struct Change {
  ChangeKind kind = ChangeKind::Modified;
  // Absolute paths: one, two for Renamed (from, to), none for Overflow.
  std::vector<std::string> paths;
  bool is_dir = false;
  friend bool operator==(const Change&, const Change&) = default;
};

// One delivery of the watcher: a change or a failure of the watch itself (a
// directory that could not be watched, a failed read).
using Message = Result<Change>;

// Decides which entries below the root are left alone: true to ignore.
// `rel_path` is relative to the root with "/" between components; `abs_path`
// is the entry itself.
using Filter = std::function<bool(std::string_view rel_path, const std::string& abs_path, bool is_dir)>;

class TreeWatch {
 public:
  // A new inotify instance; fails with the system's reason.
  static Result<TreeWatch> create(Filter filter = {});

  TreeWatch(TreeWatch&&) noexcept = default;
  TreeWatch& operator=(TreeWatch&&) noexcept = default;

  // Watches `root` and every directory below it. A failure on the root is
  // the error; directories below that cannot be watched come back as error
  // messages in `out`.
  Status add_root(const std::string& root, std::vector<Message>& out);

  // Reads what the kernel has queued, waiting at most `wait` for the first
  // event, and appends the translated messages to `out`. False when the
  // watch has ended (the root went away or the descriptor failed); the
  // reason is then the last message.
  bool read(std::chrono::milliseconds wait, std::vector<Message>& out);

  // Translates raw inotify records, as read from the descriptor.
  void handle(const char* data, std::size_t size, std::vector<Message>& out);
  // Reports a rename whose other half has not come: a move out of the tree.
  void flush_pending(std::vector<Message>& out);

  int fd() const { return fd_.get(); }
  const std::string& root() const { return root_; }
  bool ended() const { return ended_; }
  // Directories currently watched, relative to the root ("" for the root).
  std::vector<std::string> watched_dirs() const;

 private:
  struct PendingMove {
    std::string rel;
    bool is_dir = false;
    std::uint32_t cookie = 0;
  };

  TreeWatch(fs::UniqueFd fd, Filter filter) : fd_(std::move(fd)), filter_(std::move(filter)) {}

  std::string abs(std::string_view rel) const;
  bool ignored(const std::string& rel, bool is_dir) const;
  // Watches one directory; false when it could not be (reported in `out`
  // unless it vanished meanwhile).
  bool watch_dir(const std::string& rel, std::vector<Message>& out);
  // Watches a directory tree; with `report`, every entry found is reported
  // as created (it appeared with its directory).
  void watch_tree(const std::string& rel, bool report, std::vector<Message>& out);
  void forget_tree(const std::string& rel, bool remove_watches);
  void rename_tree(const std::string& from, const std::string& to);
  void arrived(const std::string& rel, bool is_dir, std::vector<Message>& out);
  void left(const std::string& rel, bool is_dir, std::vector<Message>& out);
  void end(std::string reason, std::vector<Message>& out);
  // After an overflow: watch what appeared unseen, forget what went away.
  void resync(std::vector<Message>& out);

  fs::UniqueFd fd_;
  Filter filter_;
  std::string root_;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> dirs_;  // watch -> directory relative to the root
  std::map<std::string, int> wds_;             // the reverse, ordered so a subtree is one range
  std::optional<PendingMove> pending_;
  std::unordered_set<int>* seen_ = nullptr;  // watches met during a resync
  bool ended_ = false;
};

class Watcher {
 public:
  // The inotify instance. Nothing is watched yet.
  static Result<std::unique_ptr<Watcher>> create(Filter filter = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the tree under `root` and starts the reader thread; messages
  // about directories below the root that could not be watched are already
  // queued when this returns. Call once.
  Status start(const std::string& root);

  // The messages, in the order the kernel reported them. The channel is
  // closed when the watch ends by itself (the root went away); the last
  // message then says why.
  Channel<Message>& messages() { return messages_; }

 private:
  explicit Watcher(TreeWatch tree, fs::UniqueFd wake) : tree_(std::move(tree)), wake_(std::move(wake)) {}
  void run();

  TreeWatch tree_;
  fs::UniqueFd wake_;  // eventfd that ends the reader thread
  Channel<Message> messages_;
  std::thread thread_;
};

}  // namespace skav::watch
