#include "base/fs/confined.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/utf8.hpp"

namespace skav::fs {

namespace {

std::string shown_path(std::string_view path) { return text::decode_lossy(path); }

Error read_error(Error cause, std::string_view path) {
  return std::move(cause).context(fmt::format("failed to read {}", shown_path(path)));
}

// Where an open descriptor's file lies, as the kernel resolved it on open.
std::optional<std::string> opened_path(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens `rel` below `dir` (`path`, when `dir` is AT_FDCWD) only if no
// symbolic link lies anywhere on it, so the file opened is the one the path
// names as written. -1 with errno set when the open fails for the file's
// own reason; -2 when a link was met or the system lacks the call, for the
// caller to open and check the file the long way.
int open_without_links(int dir, const char* path, int flags) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (dir == AT_FDCWD ? 0 : RESOLVE_BENEATH);
  const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ELOOP || errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG || errno == EAGAIN ||
      errno == EXDEV)
    return -2;
  return -1;
#else
  (void)dir;
  (void)path;
  (void)flags;
  return -2;
#endif
}

}  // namespace

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  if (!p) return std::nullopt;
  return std::string(p.get());
}

bool is_within(std::string_view path, std::string_view real_root) {
  if (real_root == "/") return !path.empty() && path.front() == '/';
  return path == real_root || (path.size() > real_root.size() && path.substr(0, real_root.size()) == real_root &&
                               path[real_root.size()] == '/');
}

ConfinedRoot::ConfinedRoot(std::string root) : root_(std::move(root)) {
  if (auto real = real_path(root_)) {
    real_root_ = std::move(*real);
    if (real_root_ != "/") resolved_root_ = real_root_;
  } else {
    real_root_ = root_;
  }
  if (!resolved_root_.empty()) {
    UniqueFd dir(::open(resolved_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir) root_fd_ = std::make_shared<const UniqueFd>(std::move(dir));
  }
}

std::string ConfinedRoot::full_path(std::string_view rel) const {
  if (root_.empty()) return std::string(rel);
  std::string out = root_;
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

Result<UniqueFd> ConfinedRoot::open(std::string_view rel) const {
  struct stat st {};
  return open_file(rel, st);
}

// Non-blocking, so that a FIFO put in a page's place is refused on open
// instead of waiting for a writer.
constexpr int kConfinedFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int ConfinedRoot::open_direct(std::string_view rel) const {
  return root_fd_ ? open_without_links(root_fd_->get(), std::string(rel).c_str(), kConfinedFlags) : -2;
}

Result<UniqueFd> ConfinedRoot::open_unlinked(std::string_view rel, struct stat& st) const {
  if (!is_safe_relative_path(rel)) return UniqueFd();
  const int direct = open_direct(rel);
  if (direct == -2) return UniqueFd();
  if (direct == -1) return fail(read_error(Error::from_errno(errno), full_path(rel)));
  UniqueFd fd(direct);
  if (::fstat(fd.get(), &st) != 0) return fail(read_error(Error::from_errno(errno), full_path(rel)));
  if (!S_ISREG(st.st_mode)) return fail(read_error(Error("not a regular file"), full_path(rel)));
  return fd;
}

Result<std::string> ConfinedRoot::read_text_opened(UniqueFd fd, const struct stat& st, std::string_view rel) const {
  std::string out;
  if (Status done = read_opened(std::move(fd), st, rel, out); !done) return fail(std::move(done.error()));
  if (!text::is_valid_utf8(out)) return fail(read_error(Error(std::string(text::kNotUtf8)), full_path(rel)));
  return out;
}

Status ConfinedRoot::read_opened(UniqueFd fd, const struct stat& st, std::string_view rel, std::string& out) const {
  return read_open_file_into(fd.get(), full_path(rel), kNoSizeLimit, static_cast<std::uint64_t>(st.st_size), out);
}

Result<UniqueFd> ConfinedRoot::open_file(std::string_view rel, struct stat& st) const {
  if (!is_safe_relative_path(rel)) return fail(read_error(Error("the path leads outside the vault"), full_path(rel)));
  // Under the resolved root, a path with no link on it names a file inside
  // the root (the relative part has no ".." segment): nothing to check.
  if (!resolved_root_.empty()) {
    const int direct =
        root_fd_ ? open_direct(rel)
                 : open_without_links(AT_FDCWD, (resolved_root_ + "/" + std::string(rel)).c_str(), kConfinedFlags);
    if (direct == -1) return fail(read_error(Error::from_errno(errno), full_path(rel)));
    if (direct >= 0) {
      UniqueFd fd(direct);
      if (::fstat(fd.get(), &st) != 0) return fail(read_error(Error::from_errno(errno), full_path(rel)));
      if (!S_ISREG(st.st_mode)) return fail(read_error(Error("not a regular file"), full_path(rel)));
      return fd;
    }
  }
  const std::string path = full_path(rel);
  UniqueFd fd(::open(path.c_str(), kConfinedFlags));
  if (!fd) return fail(read_error(Error::from_errno(errno), path));
  if (::fstat(fd.get(), &st) != 0) return fail(read_error(Error::from_errno(errno), path));
  if (!S_ISREG(st.st_mode)) return fail(read_error(Error("not a regular file"), path));

  // The file actually opened, wherever the links on the way led.
  std::optional<std::string> where = opened_path(fd.get());
  if (!where) {
    // Without /proc: resolve the name and make sure it is still the file
    // that was opened.
    where = real_path(path);
    struct stat named {};
    if (where && (::stat(where->c_str(), &named) != 0 || !same_file(named, st))) where.reset();
    if (!where) return fail(read_error(Error("the file changed while it was opened"), path));
  }
  if (!is_within(*where, real_root_)) return fail(read_error(Error("it resolves outside the vault"), path));
  // A regular file's reads wait as usual whatever the flag says: the two
  // calls that would clear it cost more than reading a small page.
  return fd;
}

Status ConfinedRoot::read_into(std::string_view rel, std::string& out) const {
  struct stat st {};
  auto fd = open_file(rel, st);
  if (!fd) {
    out.clear();
    return fail(std::move(fd.error()));
  }
  return read_opened(std::move(*fd), st, rel, out);
}

Result<std::string> ConfinedRoot::read(std::string_view rel) const {
  std::string out;
  if (auto done = read_into(rel, out); !done) return fail(std::move(done.error()));
  return out;
}

Result<std::string> ConfinedRoot::read_text(std::string_view rel) const {
  std::string out;
  if (auto done = read_text_into(rel, out); !done) return fail(std::move(done.error()));
  return out;
}

Status ConfinedRoot::read_text_into(std::string_view rel, std::string& out) const {
  if (auto done = read_into(rel, out); !done) return done;
  if (!text::is_valid_utf8(out)) {
    out.clear();
    return fail(read_error(Error(std::string(text::kNotUtf8)), full_path(rel)));
  }
  return {};
}

Result<std::string> ConfinedRoot::read_head(std::string_view rel, std::size_t limit) const {
  auto fd = open(rel);
  if (!fd) return fail(std::move(fd.error()));
  return read_open_file_head(fd->get(), full_path(rel), limit);
}

Result<std::string> read_text_file_within(const std::string& root, std::string_view rel) {
  return ConfinedRoot(root).read_text(rel);
}

}  // namespace skav::fs
