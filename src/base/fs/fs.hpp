// File helpers. Errors name the path: the outermost message says what failed
// on which path ("failed to write .skav/index.json") and the cause is the
// system's reason ("No such file or directory (os error 2)"), so a caller
// that needs its own wording takes `chain().back()` for the reason.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

struct stat;

namespace skav::fs {

struct WriteOptions {
  // A secret file gets mode 0600, and the directories this write creates
  // get 0700. Existing directories are left as they are.
  bool secret = false;
  // Exact permission bits of the file (0755 for a program the user runs).
  // Without it a replaced file keeps its mode and a new one gets 0666
  // less the umask (0600 when secret).
  std::optional<unsigned> mode{};
  // Create missing parent directories first.
  bool create_parents = false;
  // Flush the file and its directory entry to the disk before returning.
  // Without it the rename still keeps readers from a half-written file,
  // but a power loss may lose the write (generated files that the next
  // run writes again).
  bool durable = true;
  // Remove what killed writes left in the directory first (see below). A
  // caller that writes many files into one directory tidies it once itself
  // with remove_stale_temp_files and turns this off: listing the directory
  // again for every file costs more than the write.
  bool remove_stale_temps = true;
  // The caller has just seen nothing at `path`: there is no mode to keep,
  // so the file is not looked up again before the rename.
  bool replaces_nothing = false;
  // Replace only a regular file: a name held by a FIFO, a device, a
  // socket, a folder or a symbolic link is refused (kind Conflict) and
  // left as it is.
  bool regular_only = false;
};

// How a page's own file is written: a name something other than a regular
// file holds is never replaced.
inline WriteOptions page_write_options() {
  WriteOptions o;
  o.regular_only = true;
  return o;
}

// Replaces `path` atomically: writes a temporary file in the same
// directory, fsyncs it, renames it over `path` and fsyncs the directory.
// Readers see the old content or the new, never a mix; on failure the
// temporary file is removed and `path` is untouched. Temporary files of
// earlier writes into the same directory that a killed process left
// behind are removed first (see is_stale_temp_file), unless the options
// say the caller has done so.
Status write_file_atomic(const std::string& path, std::string_view bytes, const WriteOptions& options = {});
// The same, with the bytes made piece by piece: `produce` hands each piece
// to the sink it is given, in order, so a large file is never held whole.
// A failure of `produce` (or of a write) leaves `path` untouched.
using PieceSink = std::function<Status(std::string_view piece)>;
Status write_file_atomic_pieces(const std::string& path, const std::function<Status(const PieceSink&)>& produce,
                                const WriteOptions& options = {});

// write_file_atomic in two steps, for a writer that makes the bytes now
// and puts them in place later, perhaps on another thread: the bytes go
// to a temporary file in the same directory, and commit() does the rest
// (mode, fsync, rename, directory fsync). Destroyed uncommitted, the
// temporary file is removed and `path` is untouched. Errors read as
// those of write_file_atomic.
class StagedFile {
 public:
  static Result<StagedFile> create(const std::string& path, const WriteOptions& options = {});
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Appends `bytes`.
  Status write(std::string_view bytes);
  // Appends `length` bytes of `from` starting at `offset`, copied inside
  // the kernel.
  Status copy_from(int from, std::uint64_t offset, std::uint64_t length);
  // Overwrites bytes already written (a header left to fill in).
  Status write_at(std::uint64_t offset, std::string_view bytes);
  // The appends that follow go from `offset` on, over what stands there;
  // truncate() cuts off what is left past the last of them.
  Status seek(std::uint64_t offset);
  Status truncate(std::uint64_t size);
  // A durable file's pages written so far start on their way to the disk,
  // so that the sync before the rename waits for less.
  void start_writeback();
  Status commit();

 private:
  StagedFile() = default;
  Error failure(int err) const;
  // Counts bytes appended; a durable file's pages are sent to the disk a
  // few MB at a time as they come, so that commit's sync waits only for
  // the last of them.
  void appended(std::uint64_t bytes);
  std::string path_, tmp_;
  WriteOptions options_;
  UniqueFd fd_;
  std::uint64_t unsent_ = 0;
};

// The name write_file_atomic gives its temporary file for `name`:
// ".<name>.tmp-<pid>-<counter>".
bool is_temp_file_name(std::string_view file_name);
// Whether a temporary file of ours is left over: the process named in it
// no longer runs (it was killed mid-write), or the file has not been
// touched for a day (its process id was taken by another process since).
// A live writer's file, in this process or another, is never stale.
bool is_stale_temp_file(const std::string& dir, std::string_view file_name);
// Removes the stale temporary files of ours directly inside `dir`; the
// number removed. Anything that is not a regular file is left alone.
std::size_t remove_stale_temp_files(const std::string& dir);

// Positioned reads and writes that retry interrupted and short calls.
// read_full_at reads from `offset` until `room` bytes are in `buf` or the
// file ends, setting `got`; write_all_at writes all of `bytes` at
// `offset`. Both return 0 or the errno of the failed call (EIO for a
// write that wrote nothing).
int read_full_at(int fd, std::uint64_t offset, char* buf, std::size_t room, std::size_t& got);
int write_all_at(int fd, std::uint64_t offset, std::string_view bytes);

// A file of no name in `dir`, open for reading and writing, gone with its
// last descriptor: for what a long task holds off the heap until it is
// read back. Not valid where the file system offers no such file.
UniqueFd open_unnamed_file(const std::string& dir);

// The whole file as bytes.
Result<std::string> read_file(const std::string& path);
// Nothing when the file does not exist (ENOENT), the bytes otherwise.
Result<std::optional<std::string>> read_file_if_exists(const std::string& path);
// At most the first `limit` bytes of the file.
Result<std::string> read_file_head(const std::string& path, std::size_t limit);
// The whole file, which must be UTF-8; otherwise the cause is
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path);

// What a file's stat says of this version of it; summaries kept beside a
// file record it to tell whether the file has been rewritten since.
struct FileIdentity {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// Its fields as words, in the one order the state files record them.
constexpr std::array<std::uint64_t, 7> identity_words(const FileIdentity& id) {
  return {id.size,       id.device,
          id.inode,      static_cast<std::uint64_t>(id.mtime_sec),
          id.mtime_nsec, static_cast<std::uint64_t>(id.ctime_sec),
          id.ctime_nsec};
}
// The identity of the regular file at `path` (symbolic links followed);
// nothing when the path is missing, unreadable or not a regular file.
std::optional<FileIdentity> file_identity(const std::string& path);
// The identity a stat (or lstat) of a file gave.
FileIdentity identity_of(const struct ::stat& st);

// What `path` is, symbolic links followed; false when it cannot be looked
// at (missing, unreadable, a dangling link).
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);

// mkdir -p. New directories get `mode` less the umask; existing ones are
// kept as they are. Fails when a component exists and is not a directory.
Status create_dirs(const std::string& path, unsigned mode = 0777);

// The parent directory of a path as written ("." for a bare name, "/" for
// a top-level entry).
std::string parent_dir(std::string_view path);

// `name` under `dir` with one slash between them; an empty `dir` gives
// `name` itself.
std::string join_path(std::string_view dir, std::string_view name);

// Paths are bytes; most of the program needs them to be text.
bool is_utf8_path(std::string_view path);
// A path that may not be text, shown so that the user can find the file:
// each byte that is not part of valid UTF-8 as "\xHH" (a backslash as
// "\\"), control characters as for_terminal shows them.
std::string escaped_path(std::string_view path);

// Paths read back from caches, history indexes and other stored records
// must be relative, non-empty, free of NUL and without a ".." component;
// anything else marks the record as corrupt.
bool is_safe_relative_path(std::string_view path);

// Fails with a Refused error when `path` (below `root`), or the nearest of
// its parents that exists, resolves through a symbolic link to a place
// outside `root`, or is a link that resolves nowhere. Nothing is created.
Status check_stays_inside(const std::string& root, const std::string& path);

// An advisory whole-file lock (flock) held for the object's lifetime. The
// lock file is created when missing and kept unless asked. Locks conflict
// between processes and between separate opens within one process.
class FileLock {
 public:
  enum class Mode { Exclusive, Shared };

  // Waits until the lock is granted.
  static Result<FileLock> acquire(const std::string& path, Mode mode = Mode::Exclusive);
  // Nothing when another holder has a conflicting lock.
  static Result<std::optional<FileLock>> try_acquire(const std::string& path, Mode mode = Mode::Exclusive);
  // Waits at most `limit` for the lock; nothing when it is still held by
  // then. `on_wait` is called once, when the first try finds it held.
  static Result<std::optional<FileLock>> acquire_within(const std::string& path, std::chrono::milliseconds limit,
                                                        const std::function<void()>& on_wait = {},
                                                        Mode mode = Mode::Exclusive);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();  // closing the descriptor releases the lock

  const std::string& path() const { return path_; }
  // The lock file goes when the lock is released, so a run leaves none
  // behind. Every taker checks that the file it locked is still the one
  // at the path.
  void remove_on_release() { remove_ = true; }

 private:
  FileLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
  bool remove_ = false;
};

}  // namespace skav::fs
