// Directories: listing, the size of a tree and its removal. None of them
// follows a symbolic link to a directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "base/function_ref.hpp"

namespace skav::fs {

// What a listing says an entry is, without a stat call of its own; Unknown
// where the file system does not say (lstat the entry then).
enum class EntryType { Unknown, Regular, Directory, Symlink, Other };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::Unknown;
};

// A failed system call. Callers word their own message over error(), the
// system's reason ("Permission denied (os error 13)"), or test the code.
struct OsError {
  int code = 0;
  Error error() const { return Error::from_errno(code); }
};

// The entries of `dir` in the order the system lists them, without "."
// and "..". A failure of opendir or readdir gives its errno.
tl::expected<std::vector<DirEntry>, OsError> list_dir(const std::string& dir);

// The same entries in the batches the system hands them over in, each
// passed on as soon as it is read: a caller can start on the first entries
// of a large folder while the rest are still being read. A failure can
// come after some batches.
tl::expected<void, OsError> list_dir_batches(const std::string& dir,
                                             FunctionRef<void(std::vector<DirEntry>&& batch)> take);

// The bytes under `dir`: directories (not links to them) are entered, every
// other entry counts its own lstat size, links included as links. A
// directory that cannot be listed counts 0 and an entry that cannot be
// stat'ed is skipped, so the answer is a size, never an error.
std::uint64_t tree_size_bytes(const std::string& dir);

// Removes `path`: a directory with everything below it, anything else
// (a symbolic link included, whatever it points to) as itself. Stops at the
// first failure, whose error is the system's reason alone; the caller says
// what it was removing.
Status remove_tree(const std::string& path);

}  // namespace skav::fs
