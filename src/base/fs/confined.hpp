// Reading a file of a tree by its path relative to the tree's root, under
// the vault walk's rule: symbolic links are followed only as far as they
// stay inside the root. Paths read back from caches and history name files
// that may have been swapped for links since they were stored; what such a
// link leads to outside the root is never read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace skav::fs {

// The path with every symbolic link resolved; nothing when it cannot be
// resolved (missing, unreadable).
std::optional<std::string> real_path(const std::string& path);

// Whether the resolved `path` is `real_root` or lies below it (both as
// real_path gives them).
bool is_within(std::string_view path, std::string_view real_root);

class ConfinedRoot {
 public:
  // The root's real path is taken once; a root that cannot be resolved is
  // compared as written.
  explicit ConfinedRoot(std::string root);

  const std::string& root() const { return root_; }
  // The resolved root held open, for paths below it to be looked up from
  // it; -1 when it could not be opened (or is "/").
  int dir_fd() const { return root_fd_ ? root_fd_->get() : -1; }

  // Opens `rel` below the root for reading. Fails, naming the path, when
  // the path is not a plain relative one, when the file cannot be opened,
  // when it is not a regular file (a FIFO is never waited on), or when the
  // file opened lies outside the root. The check is made on the opened
  // file itself, so a link swapped in between cannot slip past it.
  Result<UniqueFd> open(std::string_view rel) const;

  // Opens `rel` as open() does, only when no symbolic link lies on its
  // path, so that the file is the one its name says: an empty handle when
  // a link does or the system cannot tell. read_text_opened reads it.
  Result<UniqueFd> open_unlinked(std::string_view rel, struct stat& st) const;
  Result<std::string> read_text_opened(UniqueFd fd, const struct stat& st, std::string_view rel) const;

  // The whole file.
  Result<std::string> read(std::string_view rel) const;
  // The whole file, which must be UTF-8 ("stream did not contain valid
  // UTF-8" otherwise).
  Result<std::string> read_text(std::string_view rel) const;
  // The same into `out`, whose storage is reused: for callers reading many
  // files one after another.
  Status read_text_into(std::string_view rel, std::string& out) const;
  // At most the first `limit` bytes.
  Result<std::string> read_head(std::string_view rel, std::size_t limit) const;

 private:
  std::string full_path(std::string_view rel) const;
  // open(), also handing out what fstat said of the file.
  Result<UniqueFd> open_file(std::string_view rel, struct stat& st) const;
  Status read_into(std::string_view rel, std::string& out) const;
  // The open of a path with no link on it: -2 when one lies on it (or
  // without a held root), -1 with errno for the file's own failure.
  int open_direct(std::string_view rel) const;
  Status read_opened(UniqueFd fd, const struct stat& st, std::string_view rel, std::string& out) const;

  std::string root_;
  std::string real_root_;
  // The same, when it could be resolved (and is not "/").
  std::string resolved_root_;
  // That directory, opened once, for paths to be resolved from it rather
  // than from "/" each time; shared between copies.
  std::shared_ptr<const UniqueFd> root_fd_;
};

// One file read under the rule, for callers that read a single one.
Result<std::string> read_text_file_within(const std::string& root, std::string_view rel);

}  // namespace skav::fs
