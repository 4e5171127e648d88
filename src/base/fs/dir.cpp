/*
 * Lists directories with getdents64 and builds the tree operations on that. list_dir_batches turns
 * each filled buffer into a vector for its callback, list_dir joins those vectors, and
 * tree_size_bytes and remove_tree recurse over the result. Both recursions ask lstat whether to
 * enter an entry, so a link counts, or is removed, as itself. A failed listing travels as an errno
 * in OsError; remove_tree passes it on as an Error, tree_size_bytes counts 0.
 */
#include "base/fs/dir.hpp"

#include <cerrno>
#include <iterator>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skav::fs {

namespace {

EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_UNKNOWN: return EntryType::Unknown;
    case DT_REG: return EntryType::Regular;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    default: return EntryType::Other;
  }
}

}  // namespace

tl::expected<void, OsError> list_dir_batches(const std::string& dir,
                                             FunctionRef<void(std::vector<DirEntry>&& batch)> take) {
  // The entries straight from the system: opendir would add a stat of the
  // folder to every listing, which a site of a folder per page feels.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(OsError{errno});
  // Closes the descriptor on each way out, an exception thrown by take included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The kernel's records are read in place as dirent64, so the buffer needs that type's alignment.
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(OsError{errno});
    }
    if (got == 0) return {};
    std::vector<DirEntry> batch;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records vary in length; d_reclen leads to the next one.
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      batch.push_back({std::string(name), type_of(e->d_type)});
    }
    // A buffer that held just "." and ".." is not passed on, so an empty folder never calls take.
    if (!batch.empty()) take(std::move(batch));
  }
}

tl::expected<std::vector<DirEntry>, OsError> list_dir(const std::string& dir) {
  std::vector<DirEntry> out;
  auto listed = list_dir_batches(dir, [&](std::vector<DirEntry>&& batch) {
    if (out.empty()) {
      out = std::move(batch);
      return;
    }
    out.insert(out.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  });
  if (!listed) return tl::unexpected(listed.error());
  return out;
}

std::uint64_t tree_size_bytes(const std::string& dir) {
  auto entries = list_dir(dir);
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const DirEntry& e : *entries) {
    const std::string path = dir + "/" + e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += tree_size_bytes(path);
    else total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

Status remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  if (S_ISDIR(st.st_mode)) {
    // The whole listing is read before anything is removed, so deletions cannot disturb it. rmdir
    // then needs the directory to be empty.
    auto entries = list_dir(path);
    if (!entries) return fail(entries.error().error());
    for (const DirEntry& e : *entries)
      if (Status s = remove_tree(path + "/" + e.name); !s) return s;
    if (::rmdir(path.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace skav::fs
