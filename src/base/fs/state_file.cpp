/*
 * Reads regular files through descriptors while holding them to a byte limit. A path is opened and
 * judged once, by fstat on the descriptor, and the bytes come from that same descriptor, so a file
 * swapped in at the path later changes nothing. The limit is checked on the reported size and
 * again while reading, since a file can grow in between. A missing file travels as an empty
 * optional until read_existing_state_file turns it into an ENOENT error.
 */
#include "base/fs/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace skav::fs {

namespace {

Error state_read_error(Error cause, const std::string& path) {
  return std::move(cause).context(fmt::format("failed to read {}", text::decode_lossy(path)));
}

Error too_large(const std::string& path, std::uint64_t limit) {
  return state_read_error(Error(fmt::format("larger than the limit of {} bytes", limit)), path);
}

}  // namespace

Result<std::optional<UniqueFd>> open_state_file(const std::string& path, std::uint64_t limit) {
  // Non-blocking: opening a FIFO must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return fail(state_read_error(Error::from_errno(errno), path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(state_read_error(Error::from_errno(errno), path));
  if (!S_ISREG(st.st_mode)) return fail(state_read_error(Error("not a regular file"), path));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(too_large(path, limit));
  // Non-blocking mode served the open alone, so the caller gets a blocking descriptor; a failure
  // to switch is ignored.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<UniqueFd>(std::move(fd));
}

Result<std::optional<std::string>> read_state_file(const std::string& path, std::uint64_t limit) {
  auto fd = open_state_file(path, limit);
  if (!fd) return fail(std::move(fd.error()));
  if (!*fd) return std::optional<std::string>();
  auto bytes = read_open_file((*fd)->get(), path, limit);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> read_existing_state_file(const std::string& path, std::uint64_t limit) {
  auto bytes = read_state_file(path, limit);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return fail(state_read_error(Error::from_errno(ENOENT), path));
  return std::move(**bytes);
}

Result<std::string> read_open_file(int fd, const std::string& path, std::uint64_t limit) {
  struct stat st {};
  // Size 0 stands for unknown, which also covers files that report no size yet yield bytes, as
  // under /proc.
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  std::string out;
  if (auto read = read_open_file_into(fd, path, limit, sized ? static_cast<std::uint64_t>(st.st_size) : 0, out); !read)
    return fail(std::move(read.error()));
  return out;
}

Status read_open_file_into(int fd, const std::string& path, std::uint64_t limit, std::uint64_t size, std::string& out) {
  const auto failed = [&out](Error e) {
    out.clear();
    return fail(std::move(e));
  };
  if (size > limit) return failed(too_large(path, limit));
  try {
    // One byte past the size, so that the read meeting the end stops short.
    out.resize(size > 0 ? static_cast<std::size_t>(size) + 1 : std::size_t{65536});
    std::size_t got = 0;
    for (;;) {
      if (got == out.size()) out.resize(out.size() * 2);
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(state_read_error(Error::from_errno(errno), path));
      }
      if (n == 0) break;
      // Subtracting avoids the overflow an addition could meet under kNoSizeLimit, and `got` never
      // passes `limit`, so the difference stays at or above zero. With limit 100 and got 90, a
      // read of 11 bytes is refused.
      if (static_cast<std::uint64_t>(n) > limit - got) return failed(too_large(path, limit));
      got += static_cast<std::size_t>(n);
      // With size 10 the buffer has 11 bytes: a read of 10 leaves one free and ends here, while a
      // file grown past that fills the buffer, which then doubles to 22.
      if (size > 0 && got == size && got < out.size()) break;
    }
    out.resize(got);
    return {};
  } catch (const std::bad_alloc&) {
    return failed(state_read_error(Error("out of memory"), path));
  }
}

// Loops because one read may return less than asked. A longer file is cut at `limit` without an
// error, and a limit of 0 gives an empty string without reading.
Result<std::string> read_open_file_head(int fd, const std::string& path, std::size_t limit) {
  try {
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::read(fd, out.data() + got, limit - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(state_read_error(Error::from_errno(errno), path));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(state_read_error(Error("out of memory"), path));
  }
}

}  // namespace skav::fs
