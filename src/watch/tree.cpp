#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "watch/watcher.hpp"

namespace skav::watch {

namespace {

// What every directory watch reports. IN_MODIFY as well as IN_CLOSE_WRITE,
// so a file kept open by its writer is still seen; IN_ATTRIB for touches.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

// How long the second half of a rename may take to arrive before the first
// counts as a move out of the tree. The kernel queues both halves together,
// so this is only ever waited for at the end of a read.
constexpr int kMovePairWaitMs = 10;

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

std::string_view last_component(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// The key just past every "<dir>/..." key: "/" + 1 is "0".
std::string subtree_end(const std::string& dir) { return dir + "0"; }

}  // namespace

Result<TreeWatch> TreeWatch::create(Filter filter) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context("cannot create an inotify instance"));
  return TreeWatch(fs::UniqueFd(fd), std::move(filter));
}

std::string TreeWatch::abs(std::string_view rel) const {
  if (rel.empty()) return root_;
  if (root_ == "/") return "/" + std::string(rel);
  return join(root_, rel);
}

bool TreeWatch::ignored(const std::string& rel, bool is_dir) const {
  if (is_dir) {
    std::string_view name = last_component(rel);
    if (name == ".skav" || name == ".git") return true;
  }
  return filter_ && filter_(rel, abs(rel), is_dir);
}

bool TreeWatch::watch_dir(const std::string& rel, std::vector<Message>& out) {
  const std::string path = abs(rel);
  int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kMask);
  if (wd < 0) {
    int err = errno;
    // Gone again before its watch landed (or replaced by a file): its
    // removal is reported by its parent.
    if (err == ENOENT || err == ENOTDIR) return false;
    Error e = Error::from_errno(err);
    if (err == ENOSPC)
      e = Error("the limit of inotify watches is reached (raise fs.inotify.max_user_watches)").context(e.message());
    out.push_back(tl::unexpected(std::move(e).context(fmt::format("cannot watch directory {}", path))));
    return false;
  }
  if (seen_) seen_->insert(wd);
  // The kernel hands back the same watch for a directory watched before
  // under another name (a move whose events were lost).
  if (auto it = dirs_.find(wd); it != dirs_.end() && it->second != rel) {
    if (auto r = wds_.find(it->second); r != wds_.end() && r->second == wd) wds_.erase(r);
  }
  if (auto r = wds_.find(rel); r != wds_.end() && r->second != wd) {
    ::inotify_rm_watch(fd_.get(), r->second);
    dirs_.erase(r->second);
  }
  dirs_[wd] = rel;
  wds_[rel] = wd;
  return true;
}

void TreeWatch::watch_tree(const std::string& rel, bool report, std::vector<Message>& out) {
  // Watch first, list second: whatever is made after the watch lands is
  // reported by it, whatever was made before is in the listing.
  if (!watch_dir(rel, out)) return;
  std::vector<std::string> stack{rel};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    const std::string path = abs(dir);
    auto listed = fs::list_dir(path);
    if (!listed) {
      const int err = listed.error().code;
      if (err != ENOENT && err != ENOTDIR)
        out.push_back(tl::unexpected(listed.error().error().context(fmt::format("cannot list directory {}", path))));
      continue;
    }
    for (const fs::DirEntry& e : *listed) {
      const std::string child = join(dir, e.name);
      bool is_dir = e.type == fs::EntryType::Directory;
      bool is_link = e.type == fs::EntryType::Symlink;
      if (e.type == fs::EntryType::Unknown) {
        struct stat st {};
        if (::lstat(abs(child).c_str(), &st) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      }
      (void)is_link;  // links are reported as files and never followed
      if (ignored(child, is_dir)) continue;
      if (is_dir) {
        if (!watch_dir(child, out)) continue;
        if (report) out.push_back(Change{ChangeKind::Created, {abs(child)}, true});
        stack.push_back(child);
      } else if (report) {
        out.push_back(Change{ChangeKind::Created, {abs(child)}, false});
      }
    }
  }
}

void TreeWatch::forget_tree(const std::string& rel, bool remove_watches) {
  auto drop = [&](std::map<std::string, int>::iterator it) {
    if (remove_watches) ::inotify_rm_watch(fd_.get(), it->second);
    dirs_.erase(it->second);
    return wds_.erase(it);
  };
  if (auto it = wds_.find(rel); it != wds_.end()) drop(it);
  for (auto it = wds_.lower_bound(rel + "/"); it != wds_.end() && it->first < subtree_end(rel);) it = drop(it);
}

void TreeWatch::rename_tree(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  if (auto it = wds_.find(from); it != wds_.end()) {
    moved.emplace_back(to, it->second);
    wds_.erase(it);
  }
  for (auto it = wds_.lower_bound(from + "/"); it != wds_.end() && it->first < subtree_end(from);) {
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = wds_.erase(it);
  }
  for (auto& [rel, wd] : moved) {
    dirs_[wd] = rel;
    wds_[rel] = wd;
  }
}

void TreeWatch::arrived(const std::string& rel, bool is_dir, std::vector<Message>& out) {
  out.push_back(Change{ChangeKind::Created, {abs(rel)}, is_dir});
  if (is_dir) watch_tree(rel, true, out);
}

void TreeWatch::left(const std::string& rel, bool is_dir, std::vector<Message>& out) {
  if (is_dir) forget_tree(rel, true);
  out.push_back(Change{ChangeKind::Removed, {abs(rel)}, is_dir});
}

void TreeWatch::end(std::string reason, std::vector<Message>& out) {
  if (ended_) return;
  ended_ = true;
  out.push_back(tl::unexpected(Error(std::move(reason))));
}

void TreeWatch::flush_pending(std::vector<Message>& out) {
  if (!pending_) return;
  PendingMove m = std::move(*pending_);
  pending_.reset();
  if (!ignored(m.rel, m.is_dir)) left(m.rel, m.is_dir, out);
  else if (m.is_dir) forget_tree(m.rel, true);
}

Status TreeWatch::add_root(const std::string& root, std::vector<Message>& out) {
  root_ = root;
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  int wd = ::inotify_add_watch(fd_.get(), root_.c_str(), kMask);
  if (wd < 0) return fail(Error::from_errno(errno).context(fmt::format("cannot watch directory {}", root_)));
  root_wd_ = wd;
  dirs_[wd] = "";
  wds_[""] = wd;
  // Listing the root watches it again (the kernel hands back the same
  // watch) and adds its subdirectories.
  watch_tree("", false, out);
  return {};
}

void TreeWatch::resync(std::vector<Message>& out) {
  std::unordered_set<int> seen;
  seen_ = &seen;
  watch_tree("", false, out);
  seen_ = nullptr;
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(fd_.get(), it->first);
    if (auto r = wds_.find(it->second); r != wds_.end() && r->second == it->first) wds_.erase(r);
    it = dirs_.erase(it);
  }
}

void TreeWatch::handle(const char* data, std::size_t size, std::vector<Message>& out) {
  std::size_t off = 0;
  while (off + sizeof(inotify_event) <= size && !ended_) {
    inotify_event ev;
    std::memcpy(&ev, data + off, sizeof ev);
    if (off + sizeof ev + ev.len > size) break;
    const char* name_at = data + off + sizeof ev;
    const std::string_view name(name_at, ev.len ? ::strnlen(name_at, ev.len) : 0);
    off += sizeof ev + ev.len;

    if (ev.mask & IN_Q_OVERFLOW) {
      flush_pending(out);
      out.push_back(Change{ChangeKind::Overflow, {}, false});
      resync(out);
      continue;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) continue;  // a watch already forgotten
    const std::string dir = it->second;
    const bool is_root = ev.wd == root_wd_;

    if (ev.mask & IN_IGNORED) {
      if (is_root) {
        end(fmt::format("the watched directory {} was removed", root_), out);
        continue;
      }
      if (auto r = wds_.find(dir); r != wds_.end() && r->second == ev.wd) wds_.erase(r);
      dirs_.erase(ev.wd);
      continue;
    }
    if (name.empty()) {
      // About the watched directory itself: its parent reports the same
      // thing with a name, except for the root.
      if (is_root && (ev.mask & IN_DELETE_SELF)) end(fmt::format("the watched directory {} was removed", root_), out);
      else if (is_root && (ev.mask & IN_MOVE_SELF)) end(fmt::format("the watched directory {} was moved", root_), out);
      continue;
    }

    const std::string rel = join(dir, name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (pending_ && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending_->cookie)) flush_pending(out);

    if (ev.mask & IN_MOVED_FROM) {
      pending_ = PendingMove{rel, is_dir, ev.cookie};
      continue;
    }
    if (ev.mask & IN_MOVED_TO) {
      if (pending_) {
        PendingMove from = std::move(*pending_);
        pending_.reset();
        const bool from_kept = !ignored(from.rel, from.is_dir);
        const bool to_kept = !ignored(rel, is_dir);
        if (from_kept && to_kept) {
          if (is_dir) rename_tree(from.rel, rel);
          out.push_back(Change{ChangeKind::Renamed, {abs(from.rel), abs(rel)}, is_dir});
        } else if (from_kept) {
          left(from.rel, from.is_dir, out);
        } else if (to_kept) {
          if (from.is_dir) forget_tree(from.rel, true);
          arrived(rel, is_dir, out);
        }
        continue;
      }
      if (!ignored(rel, is_dir)) arrived(rel, is_dir, out);
      continue;
    }
    if (ignored(rel, is_dir)) continue;
    if (ev.mask & IN_CREATE) {
      arrived(rel, is_dir, out);
    } else if (ev.mask & IN_DELETE) {
      // The kernel drops the watches of a deleted directory by itself.
      if (is_dir) forget_tree(rel, false);
      out.push_back(Change{ChangeKind::Removed, {abs(rel)}, is_dir});
    } else if ((ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) && !is_dir) {
      out.push_back(Change{ChangeKind::Modified, {abs(rel)}, false});
    }
  }
}

bool TreeWatch::read(std::chrono::milliseconds wait, std::vector<Message>& out) {
  if (ended_) return false;
  alignas(inotify_event) char buf[64 * 1024];
  int timeout = static_cast<int>(wait.count());
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) return true;
      end("waiting for file-system events: " + Error::from_errno(errno).message(), out);
      return false;
    }
    if (r == 0) {
      // The other half of a rename did not come: a move out of the tree.
      flush_pending(out);
      return true;
    }
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      end("reading file-system events: " + Error::from_errno(errno).message(), out);
      return false;
    }
    handle(buf, static_cast<std::size_t>(n), out);
    if (ended_) return false;
    if (!pending_) return true;
    timeout = kMovePairWaitMs;
  }
}

std::vector<std::string> TreeWatch::watched_dirs() const {
  std::vector<std::string> out;
  out.reserve(wds_.size());
  for (const auto& [rel, wd] : wds_) out.push_back(rel);
  return out;
}

}  // namespace skav::watch
