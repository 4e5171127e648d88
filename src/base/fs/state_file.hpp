// Reading the program's own state files (caches, history records, settings
// under .skav/) and other files that must be plain files of bounded size.
// Anyone who can write the vault can put a FIFO, a device or a link to
// /dev/zero in such a file's place: it is refused, never waited on or read
// without end, and a file too large for memory is an error, not an abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace skav::fs {

// The largest state file read: far above any cache of a real vault (a
// 10,000-page index is about 100 MB), far below what would exhaust memory
// by accident.
inline constexpr std::uint64_t kStateFileLimit = std::uint64_t{2} << 30;  // 2 GiB
inline constexpr std::uint64_t kNoSizeLimit = UINT64_MAX;

// Opens `path` for reading when it is a regular file (links followed) of at
// most `limit` bytes; nothing when it does not exist. Errors name the path:
// "not a regular file", "larger than the limit of <n> bytes" or the
// system's reason.
Result<std::optional<UniqueFd>> open_state_file(const std::string& path, std::uint64_t limit = kStateFileLimit);

// The whole state file; nothing when it does not exist.
Result<std::optional<std::string>> read_state_file(const std::string& path, std::uint64_t limit = kStateFileLimit);
// The same, where a missing file is an error too.
Result<std::string> read_existing_state_file(const std::string& path, std::uint64_t limit = kStateFileLimit);

// Reads an open descriptor to its end, at most `limit` bytes (a file that
// grows past it while read is refused); `path` names it in errors. Memory
// that cannot be had is an error ("out of memory").
Result<std::string> read_open_file(int fd, const std::string& path, std::uint64_t limit);
// The same into `out` (replaced; cleared on failure), where `size` is the
// size fstat gave a regular file (0: unknown). The bytes are read straight
// into `out`, and a read that stops short at exactly `size` has met the
// end: no further call is made to see it.
Status read_open_file_into(int fd, const std::string& path, std::uint64_t limit, std::uint64_t size, std::string& out);
// At most the first `limit` bytes of an open descriptor.
Result<std::string> read_open_file_head(int fd, const std::string& path, std::size_t limit);

}  // namespace skav::fs
