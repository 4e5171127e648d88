// Whether files looked at once still stand as they were, told by the
// kernel's change events (inotify) rather than by looking at each of them
// again. A file is watched together with every folder from the vault's
// root down to it, so that a change to it, its replacement, a link put
// in its place or a folder moved along its path all count.
//
// The events are taken in on the asking thread: an event is queued by the
// change itself, so a change made before a question is always seen by it.
// Where events cannot be trusted (a network or unknown file system, no
// inotify, too many watches) the watch is off and callers look again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/fs/unique_fd.hpp"

namespace skav::web {

class ChangeWatch {
 public:
  explicit ChangeWatch(const std::string& root);
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Watches `rel` (a path below the root, "" for the root itself) and the
  // folders from the root down to it; a missing part ends the walk, its
  // folder being watched. False when the watch is off or a part could
  // not be watched: then nothing may be taken as unchanged.
  bool watch(std::string_view rel);
  // A count that moves whenever something watched may have changed,
  // after taking in what the kernel has queued; 0 when the watch is off.
  // Equal counts mean nothing watched changed in between.
  std::uint64_t epoch();

  static constexpr std::size_t kMaxWatches = 8192;

 private:
  enum class Look : std::uint8_t { watched, missing, refused };
  Look watch_one(const std::string& path, bool& is_dir);  // under mu_
  void take_events();                                     // under mu_

  std::string root_;
  fs::UniqueFd fd_;
  std::mutex mu_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> taking_{false};  // while events are read under mu_
  // The watched paths with the file each stood for (device, inode) and
  // its watch; a watch the kernel dropped leaves its paths.
  struct Watched {
    dev_t dev;
    ino_t ino;
    int wd;
  };
  std::unordered_map<std::string, Watched> paths_;
  std::unordered_multimap<int, std::string> by_wd_;
};

}  // namespace skav::web
