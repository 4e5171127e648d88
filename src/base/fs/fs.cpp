/*
 * Reads, replaces and locks files. A replacement goes through StagedFile: create opens a temporary
 * beside the target, the write calls fill it, and commit sets its mode, syncs it if asked and
 * renames it over the target, so a reader finds the old content or the new. A set fd_ marks
 * ownership of the temporary, which is deleted if the object goes away uncommitted. Leftovers of
 * killed writers are recognised by name, age and process id. FileLock holds a flock on an open
 * file and can remove that file on release.
 */
#include "base/fs/fs.hpp"
#include "base/output.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/confined.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/read_into.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::fs {

namespace {

// Paths in messages are shown as text even when their bytes are not.
std::string shown(std::string_view path) { return text::decode_lossy(path); }

Error os_error(int err, std::string outer) { return Error::from_errno(err).context(std::move(outer)); }

std::string file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads an open descriptor to its end; returns 0 or the errno.
int read_all(int fd, std::string& out) {
  // The size only sets the first reservation. A file that grows, or that reports size 0, is still
  // read until read() returns 0.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Trailing slashes go first, so "a/b/" gives "a"; "x" gives "." and "/x" gives "/". "/" and "."
// give themselves, so a caller climbing upwards has to stop there.
std::string parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Creates missing ancestors first by recursion, with the same mode less the umask. stat follows
// links, so a link to a directory counts as one; anything else in the way is reported as ENOTDIR.
Status create_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(ENOTDIR, fmt::format("failed to create directory {}", shown(path))));
  }
  const std::string parent = parent_dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = create_dirs(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Lost a race with another creator, or a trailing "/" or "." component.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error(err, fmt::format("failed to create directory {}", shown(path))));
  }
  return {};
}

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
// A file of ours untouched for this long is stale whatever its name says.
constexpr std::time_t kTempMaxAge = 24 * 60 * 60;

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id in a temporary file name of ours; nothing for any other
// name.
std::optional<long> temp_file_pid(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  // In ".page.md.tmp-812-3" the marker lies at 8, the rest is "812-3" and the result is 812. rfind
  // takes the last marker, so a target whose own name contains ".tmp-" still parses. A marker
  // below 2 would leave no target name after the dot.
  const std::size_t marker = name.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  std::string_view rest = name.substr(marker + kTempMarker.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash), counter = rest.substr(dash + 1);
  if (!all_digits(pid) || !all_digits(counter)) return std::nullopt;
  const long value = std::strtol(std::string(pid).c_str(), nullptr, 10);
  if (value <= 0) return std::nullopt;
  return value;
}

// This process's id, asked of the system once (and again in a forked
// child): a temporary name is made for every file written.
long own_pid() {
  static std::atomic<long> pid{0};
  long now = pid.load(std::memory_order_relaxed);
  if (now == 0) {
    // Registered once, by the static's initialisation. Without the reset a forked child would go
    // on using its parent's id, both in new names and when it decides which files are its own.
    static const bool hooked = (::pthread_atfork(nullptr, nullptr, [] { pid.store(0); }), true);
    (void)hooked;
    now = static_cast<long>(::getpid());
    pid.store(now, std::memory_order_relaxed);
  }
  return now;
}

}  // namespace

bool is_temp_file_name(std::string_view file_name) { return temp_file_pid(file_name).has_value(); }

bool is_stale_temp_file(const std::string& dir, std::string_view file_name) {
  const auto pid = temp_file_pid(file_name);
  if (!pid) return false;
  struct stat st {};
  if (::lstat((dir + "/" + std::string(file_name)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Age comes before the process id because ids are reused: an old leftover may carry the number
  // of a process running now, even this one.
  if (std::time(nullptr) - st.st_mtim.tv_sec > kTempMaxAge) return true;
  // This process's own files belong to writes still in flight on other
  // threads.
  if (*pid == own_pid()) return false;
  // Signal 0 sends nothing and only asks whether the process exists. ESRCH means it is gone; EPERM
  // means it runs under another user, so its file stays.
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

std::size_t remove_stale_temp_files(const std::string& dir) {
  auto listed = list_dir(dir);
  if (!listed) return 0;
  std::size_t removed = 0;
  for (const DirEntry& e : *listed) {
    if (!is_temp_file_name(e.name) || !is_stale_temp_file(dir, e.name)) continue;
    if (::unlink((dir + "/" + e.name).c_str()) == 0) ++removed;
  }
  return removed;
}

Status write_file_atomic(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  return write_file_atomic_pieces(
      path, [bytes](const PieceSink& sink) { return sink(bytes); }, options);
}

// Leaves the target itself untouched. The parents have to exist before the tidying and the open,
// which both work in that directory. An error return leaves no temporary of this call behind,
// because none was opened.
Result<StagedFile> StagedFile::create(const std::string& path, const WriteOptions& options) {
  const std::string outer = fmt::format("failed to write {}", shown(path));
  const std::string dir = parent_dir(path);
  if (options.create_parents) {
    if (auto r = create_dirs(dir, options.secret ? 0700 : 0777); !r) return fail(std::move(r.error()).context(outer));
  }
  // What a write killed half way left here goes before this one adds its
  // own; a failure to tidy never fails the write.
  if (options.remove_stale_temps) (void)remove_stale_temp_files(dir);
  if (options.regular_only) {
    struct stat st {};
    // lstat, so a symbolic link is refused even when it leads to a regular file. A path where
    // nothing exists yet passes.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return fail(Error::problem(ErrorKind::Conflict,
                                 fmt::format("refusing to replace {}: it is not a regular file", shown(path))));
  }

  // A name no other writer uses: dot-prefixed so walkers skip it.
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.rfind('/');
  // Keeps the temporary in the target's directory, since rename works only within one file system.
  // For process 812 and counter 0, "notes/a.md" is staged as "notes/.a.md.tmp-812-0".
  const std::string base = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const mode_t create_mode = options.secret ? 0600 : 0666;
  StagedFile f;
  f.path_ = path;
  f.options_ = options;
  for (int attempt = 0; attempt < 100 && !f.fd_; ++attempt) {
    f.tmp_ = fmt::format("{}.{}.tmp-{}-{}", base, file_name(path), own_pid(), counter.fetch_add(1));
    // O_EXCL makes the open fail with EEXIST rather than take over a file or link of that name,
    // such as one left by an earlier process with the same id. The loop then tries the next
    // counter value; another error ends it at once.
    f.fd_.reset(::open(f.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
    if (!f.fd_ && errno != EEXIST) return fail(os_error(errno, outer));
  }
  if (!f.fd_) {
    f.tmp_.clear();
    return fail(os_error(EEXIST, outer));
  }
  return f;
}

StagedFile::StagedFile(StagedFile&& o) noexcept { *this = std::move(o); }
// Assigning over a pending write abandons it: the descriptor is closed and the temporary deleted
// before the other's state moves in. The move constructor also comes through here, with nothing
// pending yet.
StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this == &o) return *this;
  if (fd_) {
    fd_.reset();
    ::unlink(tmp_.c_str());
  }
  path_ = std::move(o.path_);
  tmp_ = std::move(o.tmp_);
  options_ = o.options_;
  fd_ = std::move(o.fd_);
  unsent_ = o.unsent_;
  return *this;
}
// After commit, successful or not, fd_ is empty and nothing is left to delete. Before that,
// leaving scope on an error path abandons the write.
StagedFile::~StagedFile() {
  if (!fd_) return;
  fd_.reset();
  ::unlink(tmp_.c_str());
}

Error StagedFile::failure(int err) const { return os_error(err, fmt::format("failed to write {}", shown(path_))); }

namespace {

constexpr std::uint64_t kWriteBack = std::uint64_t{2} << 20;

}  // namespace

// Starts write-back whenever 2 MiB have gathered, so that the fsync in commit has less left to do.
// It is a head start only: this flag neither waits for the data nor makes it durable, which is why
// the result is ignored.
void StagedFile::appended(std::uint64_t bytes) {
  if (!options_.durable) return;
  unsent_ += bytes;
  if (unsent_ < kWriteBack) return;
  ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  unsent_ = 0;
}

Status StagedFile::write(std::string_view bytes) {
  if (!fd_) return fail(failure(EBADF));
  if (int err = write_all(fd_.get(), bytes)) return fail(failure(err));
  appended(bytes.size());
  return {};
}

// Reads the source from `offset` without moving its file position and writes at the staged file's
// own position. With durable set, 5 MiB copied in full steps go as 2, 2 and 1, so write-back
// starts after 2 and 4 MiB and the last one is left to commit.
Status StagedFile::copy_from(int from, std::uint64_t offset, std::uint64_t length) {
  if (!fd_) return fail(failure(EBADF));
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    const std::uint64_t step = options_.durable ? std::min(length, kWriteBack) : length;
    const ssize_t n = ::copy_file_range(from, &at, fd_.get(), nullptr, static_cast<std::size_t>(step), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      // No copy inside the kernel here: through a buffer instead.
      std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 20)), '\0');
      const ssize_t got = ::pread(from, buf.data(), buf.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return fail(failure(got < 0 ? errno : EIO));
      if (int err = write_all(fd_.get(), std::string_view(buf.data(), static_cast<std::size_t>(got))))
        return fail(failure(err));
      // copy_file_range advances `at` by itself, pread does not. Keeping it right here lets the
      // next round try the kernel copy again from the same place.
      at += got;
      length -= static_cast<std::uint64_t>(got);
      appended(static_cast<std::uint64_t>(got));
      continue;
    }
    if (n <= 0) return fail(failure(n < 0 ? errno : EIO));  // the source ended early
    length -= static_cast<std::uint64_t>(n);
    appended(static_cast<std::uint64_t>(n));
  }
  return {};
}

// Returns 0 both when the buffer is full and when the file ends first; got < room tells the two
// apart. On an errno, got still counts the bytes that arrived.
int read_full_at(int fd, std::uint64_t offset, char* buf, std::size_t room, std::size_t& got) {
  got = 0;
  while (got < room) {
    const ssize_t n = ::pread(fd, buf + got, room - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// A short write goes on behind the bytes already taken, with offset and bytes moving together. A
// write that takes nothing becomes EIO, so the loop cannot spin.
int write_all_at(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// The file has no name in `dir` and vanishes with its last descriptor unless it is linked first.
// An empty handle covers an empty `dir`, a system without O_TMPFILE and a failed open alike.
UniqueFd open_unnamed_file(const std::string& dir) {
#ifdef O_TMPFILE
  if (!dir.empty()) return UniqueFd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
#else
  (void)dir;
#endif
  return UniqueFd();
}

// pwrite leaves the position that write() continues from where it was. These bytes are not counted
// by appended(), so a caller who wants them sent early uses start_writeback().
Status StagedFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (!fd_) return fail(failure(EBADF));
  if (int err = write_all_at(fd_.get(), offset, bytes)) return fail(failure(err));
  return {};
}

Status StagedFile::seek(std::uint64_t offset) {
  if (!fd_) return fail(failure(EBADF));
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(failure(errno));
  return {};
}

// The file position stays where it was. After cutting the file below it, seek back before the next
// write(), or the gap is filled with zeros.
Status StagedFile::truncate(std::uint64_t size) {
  if (!fd_) return fail(failure(EBADF));
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return fail(failure(errno));
  return {};
}

void StagedFile::start_writeback() {
  if (fd_ && options_.durable) ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The order matters: for a durable write the data must be on disk before the name points to it, or
// a crash could leave the target incomplete. A failure up to and including the rename deletes the
// temporary and leaves the target as it was. The object is spent afterwards; a second call fails
// with EBADF.
Status StagedFile::commit() {
  if (!fd_) return fail(failure(EBADF));
  const auto abandon = [&](int err) {
    fd_.reset();
    ::unlink(tmp_.c_str());
    return fail(failure(err));
  };
  std::optional<mode_t> final_mode;
  // An explicit mode wins, then 0600 for a secret, then the permissions of the regular file being
  // replaced: a target at 0640 stays 0640 whatever the umask made of the temporary. Otherwise the
  // mode from create stands.
  if (options_.mode) {
    final_mode = static_cast<mode_t>(*options_.mode);
  } else if (options_.secret) {
    final_mode = 0600;
  } else if (!options_.replaces_nothing) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) final_mode = st.st_mode & 07777;
  }
  if (final_mode && ::fchmod(fd_.get(), *final_mode) != 0) return abandon(errno);
  if (options_.durable && ::fsync(fd_.get()) != 0) return abandon(errno);
  // Linux gives the descriptor up even when close reports an error, so fd_ must let go of it
  // first. From here on the destructor no longer deletes the temporary, and the error paths do so
  // themselves.
  if (::close(fd_.release()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return fail(failure(err));
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return fail(failure(err));
  }
  if (!options_.durable) return {};
  // The rename is durable only once the directory entry is.
  UniqueFd dfd(::open(parent_dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // By now the target has been replaced, even if this returns an error. EINVAL passes because some
  // file systems cannot sync a directory.
  if (dfd && ::fsync(dfd.get()) != 0 && errno != EINVAL) return fail(failure(errno));
  return {};
}

Status write_file_atomic_pieces(const std::string& path, const std::function<Status(const PieceSink&)>& produce,
                                const WriteOptions& options) {
  auto staged = StagedFile::create(path, options);
  if (!staged) return fail(std::move(staged.error()));
  // The first failed write is the one reported, whatever `produce` makes
  // of it.
  std::optional<Error> write_error;
  Status made = produce([&](std::string_view piece) -> Status {
    // Once a write has failed, later pieces are not written and get the same error, so a producer
    // that ignores it cannot add data behind a gap.
    if (!write_error) {
      if (Status w = staged->write(piece); !w) write_error = w.error();
    }
    if (write_error) return fail(*write_error);
    return {};
  });
  // Either return leaves `staged` uncommitted, and its destructor deletes the temporary.
  if (write_error) return fail(std::move(*write_error));
  if (!made) return made;
  return staged->commit();
}

// Only ENOENT counts as absence and gives the empty optional. Other failures to open, such as a
// missing permission or ENOTDIR, are errors.
Result<std::optional<std::string>> read_file_if_exists(const std::string& path) {
  const std::string outer = fmt::format("failed to read {}", shown(path));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error(errno, outer));
  }
  std::string out;
  if (int err = read_all(fd.get(), out)) return fail(os_error(err, outer));
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file(const std::string& path) {
  auto r = read_file_if_exists(path);
  if (!r) return fail(std::move(r.error()));
  if (!*r) return fail(os_error(ENOENT, fmt::format("failed to read {}", shown(path))));
  return std::move(**r);
}

Result<std::string> read_file_head(const std::string& path, std::size_t limit) {
  const std::string outer = fmt::format("failed to read {}", shown(path));
  // Non-blocking: a FIFO in the file's place is refused, never waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(os_error(errno, outer));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno, outer));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").context(outer));
  // All `limit` bytes are allocated up front and cut to what arrived: a file of 10 bytes read with
  // a limit of 64 gives 10.
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, outer));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

namespace {

// The failure of read_text_file for bytes that are not UTF-8.
Error not_utf8(const std::string& path) {
  return Error(std::string(text::kNotUtf8)).context(fmt::format("failed to read {}", shown(path)));
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  auto r = read_file(path);
  if (r && !text::is_valid_utf8(*r)) return fail(not_utf8(path));
  return r;
}

Status read_text_file_into(const std::string& path, std::string& out, struct stat* status) {
  const auto outer = [&] { return fmt::format("failed to read {}", shown(path)); };
  out.clear();
  // Non-blocking: a FIFO put in a page's place is refused, never waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(os_error(errno, outer()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno, outer()));
  // A directory fails on reading, as read_text_file says.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(Error("not a regular file").context(outer()));
  if (status) *status = st;
  // A regular file is read straight into the buffer; what it grew by since
  // goes on through the reader of descriptors.
  bool at_end = false;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd.get(), out.data() + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno, outer()));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Stopping short means the end was reached: if a file of 10 bytes shrank to 7, `out` keeps 7
    // and reading is over. If all 10 came, read_all below looks for bytes added since and appends
    // them. Files reporting size 0 are read by it entirely.
    at_end = got < size;
    out.resize(got);
  }
  if (!at_end)
    if (int err = read_all(fd.get(), out)) return fail(os_error(err, outer()));
  if (!text::is_valid_utf8(out)) return fail(not_utf8(path));
  return {};
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

// Device and inode tell a file renamed into place from the one it replaced. ctime also moves when
// a file is rewritten and its mtime set back.
FileIdentity identity_of(const struct ::stat& st) {
  return {.size = static_cast<std::uint64_t>(st.st_size),
          .device = static_cast<std::uint64_t>(st.st_dev),
          .inode = static_cast<std::uint64_t>(st.st_ino),
          .mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
          .mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
          .ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec),
          .ctime_nsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
}

bool is_utf8_path(std::string_view path) { return text::is_valid_utf8(path); }

// Valid text is copied in runs through for_terminal, and bytes that do not decode become \xNN.
// Backslashes are doubled so that the two cannot be confused: a byte FF shows as \xFF, while a
// name containing those four characters shows as \\xFF.
std::string escaped_path(std::string_view path) {
  std::string out;
  std::size_t run = 0;  // start of the valid text not yet copied
  const auto flush = [&](std::size_t end) {
    if (end > run) out += text::for_terminal(path.substr(run, end - run));
  };
  std::size_t pos = 0;
  while (pos < path.size()) {
    const text::Decoded d = text::decode_at(path, pos);
    if (d.valid && path[pos] != '\\') {
      pos += d.length;
      continue;
    }
    flush(pos);
    if (d.valid) {
      out += "\\\\";
    } else {
      for (std::size_t k = 0; k < d.length; ++k)
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(path[pos + k]));
    }
    pos += d.length;
    run = pos;
  }
  flush(path.size());
  return out;
}

// Compares whole segments, so "a/../b" and "a/.." are refused while "a..b" passes. Empty and "."
// segments pass too, as they cannot climb. The check is on the text alone; links are not looked
// at.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Climbs from `path` to the nearest entry that exists and judges that one, so a file about to be
// created can be checked. With root /v and a link /v/a leading to /tmp, the path /v/a/b/new.md is
// climbed to /v/a and refused. The climb ends at `root` as it is written, which may itself be a
// link.
Status check_stays_inside(const std::string& root, const std::string& path) {
  const auto canon_root = real_path(root);
  if (!canon_root) return fail(Error::from_errno(errno).context(fmt::format("cannot resolve {}", shown(root))));
  std::string p = path;
  while (!p.empty() && p != root && p != "/" && p != ".") {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) break;  // unreadable: what opens it reports that
      p = parent_dir(p);
      continue;
    }
    // lstat has found the entry, so a failure to resolve it points to a link that leads nowhere;
    // writing through it could create a file outside.
    const auto real = real_path(p);
    if (!real)
      return fail(ErrorKind::Refused,
                  fmt::format("refusing to use {}: it is a symbolic link that does not resolve inside the vault {}",
                              shown(p), shown(root)));
    if (!is_within(*real, *canon_root))
      return fail(ErrorKind::Refused, fmt::format("refusing to use {}: it resolves to {}, outside the vault {}",
                                                  shown(p), shown(*real), shown(root)));
    break;
  }
  return {};
}

namespace {
// Opens, locks, then checks that the path still names the locked file, and starts over if not; the
// stale descriptor closes with the iteration. An empty optional means another holder has it, and
// is returned only when `wait` is false.
Result<std::optional<FileLock>> lock(const std::string& path, FileLock::Mode mode, bool wait,
                                     FileLock (*make)(std::string, UniqueFd)) {
  const std::string outer = fmt::format("failed to lock {}", shown(path));
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return fail(os_error(errno, outer));
    const int op = (mode == FileLock::Mode::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    bool locked = true;
    while (::flock(fd.get(), op) != 0) {
      if (errno == EINTR) continue;
      if (!wait && errno == EWOULDBLOCK) return std::optional<FileLock>();
      locked = false;
      break;
    }
    if (!locked) return fail(os_error(errno, outer));
    // A holder that removes the file on release may have done so while
    // this open waited: the lock is on a file no longer at the path, so
    // take the one that is.
    struct stat held {
    }, now{};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      return std::optional<FileLock>(make(path, std::move(fd)));
  }
}
}  // namespace

FileLock::~FileLock() {
  // Removed while still held, so no other run takes this file meanwhile.
  if (remove_ && fd_) (void)::unlink(path_.c_str());
}

// The old lock file is removed before fd_ is replaced, while its lock is still held, as in the
// destructor. Clearing other.remove_ leaves a single object responsible for the removal.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (remove_ && fd_) (void)::unlink(path_.c_str());
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    remove_ = std::exchange(other.remove_, false);
  }
  return *this;
}

Result<FileLock> FileLock::acquire(const std::string& path, Mode mode) {
  auto r = lock(path, mode, true, [](std::string p, UniqueFd fd) { return FileLock(std::move(p), std::move(fd)); });
  if (!r) return fail(std::move(r.error()));
  // With `wait` true, lock() gives an error or a lock but no empty optional, so the inner value is
  // there.
  return std::move(**r);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::string& path, Mode mode) {
  return lock(path, mode, false, [](std::string p, UniqueFd fd) { return FileLock(std::move(p), std::move(fd)); });
}

// Polls with try_acquire, because flock itself has no timeout. Pauses double from 10 ms up to 200
// ms, and the last is cut to the time left: a limit of 100 ms tries at about 0, 10, 30, 70 and 100
// ms. A limit of 0 still makes one attempt. on_wait runs once, after the first attempt finds the
// lock taken.
Result<std::optional<FileLock>> FileLock::acquire_within(const std::string& path, std::chrono::milliseconds limit,
                                                         const std::function<void()>& on_wait, Mode mode) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(10);
  for (bool first = true;; first = false) {
    auto got = try_acquire(path, mode);
    if (!got || *got) return got;
    if (first && on_wait) on_wait();
    const auto now = Clock::now();
    if (now >= deadline) return std::optional<FileLock>();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace skav::fs
