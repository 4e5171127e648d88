#include "web/services/change_watch.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/fs/confined.hpp"

namespace skav::web {

namespace {

// Every change that a stat of the file or of a folder on its path could
// tell; reading and opening are left out, so the views' own reads stay
// quiet.
constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// File systems whose every change passes through this kernel: a network
// or user-space one may change under it without an event.
bool local_file_system(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2FC12FC1:  // zfs
      return true;
    default: return false;
  }
}

}  // namespace

ChangeWatch::ChangeWatch(const std::string& root) {
  // The root as it resolves: only the paths below it are looked at.
  auto real = fs::real_path(root);
  if (!real || !local_file_system(*real)) return;
  root_ = std::move(*real);
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd_) epoch_ = 1;
}

ChangeWatch::Look ChangeWatch::watch_one(const std::string& path, bool& is_dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Look::missing : Look::refused;
  // A link anywhere on the way may lead where no watch here looks.
  if (!(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return Look::refused;
  is_dir = S_ISDIR(st.st_mode);
  if (auto it = paths_.find(path); it != paths_.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
    return Look::watched;
  if (paths_.size() >= kMaxWatches || !local_file_system(path)) return Look::refused;
  const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kMask);
  if (wd < 0) return Look::refused;
  // Watched, then looked at again: a file put in its place meanwhile is
  // not taken for the one watched.
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
    return Look::refused;
  paths_.insert_or_assign(path, Watched{st.st_dev, st.st_ino, wd});
  by_wd_.emplace(wd, path);
  return Look::watched;
}

bool ChangeWatch::watch(std::string_view rel) {
  std::lock_guard lock(mu_);
  if (epoch_ == 0) return false;
  // A watch the kernel dropped is let go before its path is asked about.
  take_events();
  if (epoch_ == 0) return false;
  std::string path = root_;
  for (std::size_t start = 0;;) {
    bool is_dir = false;
    switch (watch_one(path, is_dir)) {
      case Look::refused: return false;
      case Look::missing: return true;  // the folder it would be in, watched, tells when it comes
      case Look::watched: break;
    }
    if (start >= rel.size() || !is_dir) return true;
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    path += '/';
    path += rel.substr(start, end - start);
    start = end + 1;
  }
}

void ChangeWatch::take_events() {
  alignas(inotify_event) std::array<char, 16384> buf{};
  bool any = false;
  taking_ = true;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{taking_};
  while (true) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // The watch can no longer be told: off for good (the descriptor stays
      // open, as other threads may be asking it).
      epoch_ = 0;
      paths_.clear();
      by_wd_.clear();
      return;
    }
    any = true;
    for (std::size_t off = 0; off + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event e{};
      std::memcpy(&e, buf.data() + off, sizeof e);
      if (e.mask & IN_IGNORED) {
        auto [from, to] = by_wd_.equal_range(e.wd);
        for (auto it = from; it != to; ++it)
          if (auto p = paths_.find(it->second); p != paths_.end() && p->second.wd == e.wd) paths_.erase(p);
        by_wd_.erase(e.wd);
      }
      off += sizeof(inotify_event) + e.len;
    }
  }
  if (any && epoch_ != 0) epoch_.fetch_add(1);
}

std::uint64_t ChangeWatch::epoch() {
  // Nothing queued and nobody taking events in: the count stands. Events
  // taken in by another thread before the queue was asked about are
  // counted before `taking_` falls again.
  const std::uint64_t seen = epoch_.load();
  if (seen == 0) return 0;  // off for good
  int queued = 0;
  if (::ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued == 0 && !taking_.load() && epoch_.load() == seen)
    return seen;
  std::lock_guard lock(mu_);
  if (epoch_ == 0) return 0;
  take_events();
  return epoch_.load();
}

}  // namespace skav::web
