/*
 * Frames payloads as checksummed records, appends them to a file and reads them back. The read
 * path goes from read_log into scan_records, which passes good records to a sink and stops at the
 * first bad one. LogWriter::open runs the same scan to find where the good records end and cuts
 * the file there. From then on size_ marks the end of the last synced record, the point append
 * returns to when a write fails.
 */
#include "base/wal/wal.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"

namespace skav::wal {

namespace {

constexpr std::uint32_t kMaskDelta = 0xa282ead8u;

// Each entry is the state left after one byte value has gone through eight single-bit steps,
// lowest bit first, which lets crc32c take a whole byte per step.
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// The unsigned char cast keeps a byte such as 0xff from being sign-extended and setting all the
// higher bits of v.
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

// crc32c undoes its final inversion when given an earlier result, so chaining the two calls gives
// the checksum of the length bytes and the payload as if they were one run.
std::uint32_t record_crc(const char* len_bytes, std::string_view payload) {
  return mask_crc(crc32c(payload, crc32c(std::string_view(len_bytes, 4))));
}

// Checks one record whose header is at `h` and whose payload is `payload`.
bool record_ok(const char* h, std::string_view payload) { return get_u32(h) == record_crc(h + 4, payload); }

Error io_error(int err, std::string what) { return Error::from_errno(err).context(std::move(what)); }

}  // namespace

std::uint32_t crc32c(std::string_view data, std::uint32_t crc) {
  crc = ~crc;
  for (unsigned char b : data) crc = kTable[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t mask_crc(std::uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kMaskDelta; }

// The length goes in before the checksum, which is computed over those bytes in place. A payload
// of 3 bytes gives 11 bytes, with 03 00 00 00 at offset 4. The length field has 32 bits, so the
// caller must bound the payload; append does so.
std::string frame(std::string_view payload) {
  std::string out(kHeaderBytes + payload.size(), '\0');
  put_u32(out.data() + 4, static_cast<std::uint32_t>(payload.size()));
  std::memcpy(out.data() + kHeaderBytes, payload.data(), payload.size());
  put_u32(out.data(), record_crc(out.data() + 4, payload));
  return out;
}

namespace {

// The scan both readers share. `read(at, n, slot)` gives up to `n` bytes from
// offset `at` (fewer at the end), slot 0 for a header and 1 for a payload, so
// that a header stays valid while its payload is read. The first record that
// is cut short, too long or fails its check ends the scan.
template <class Read>
Result<ReadBack> scan_records(std::uint64_t size, const RecordSink& sink, std::size_t max_record, Read read) {
  ReadBack rb;
  std::uint64_t at = 0;
  while (at < size) {
    auto h = read(at, kHeaderBytes, 0);
    if (!h) return fail(std::move(h.error()));
    if (h->size() < kHeaderBytes) {
      rb.tail = Tail::Torn;
      break;
    }
    const std::uint32_t len = get_u32(h->data() + 4);
    // Tested before the remaining size, so that an impossible length counts as corrupt rather than
    // torn, and before the payload is read, so that it never sizes a buffer.
    if (len > max_record) {
      rb.tail = Tail::Corrupt;
      break;
    }
    // In a 30-byte file whose first record takes 18 bytes, a second header claiming 10 bytes finds
    // only 4 left: the tail is torn, with 18 bytes valid and 12 dropped.
    if (size - at - kHeaderBytes < len) {
      rb.tail = Tail::Torn;
      break;
    }
    auto payload = read(at + kHeaderBytes, len, 1);
    if (!payload) return fail(std::move(payload.error()));
    if (payload->size() < len) {  // the file shrank while we read it
      rb.tail = Tail::Torn;
      break;
    }
    if (!record_ok(h->data(), *payload)) {
      rb.tail = Tail::Corrupt;
      break;
    }
    // The view points into a buffer the next record overwrites, so a sink must copy what it keeps.
    // Records already handed over are not taken back if a later read fails.
    sink(*payload);
    ++rb.records;
    at += kHeaderBytes + len;
  }
  rb.valid_bytes = at;
  rb.dropped_bytes = size - at;
  return rb;
}

}  // namespace

Result<ReadBack> read_log(const std::string& path, const RecordSink& sink, std::size_t max_record) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return ReadBack{};
    return fail(io_error(errno, fmt::format("failed to open {}", path)));
  }
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(errno, fmt::format("failed to read {}", path)));
  std::string buffers[2];
  return scan_records(static_cast<std::uint64_t>(st.st_size), sink, max_record,
                      [&](std::uint64_t at, std::size_t n, int slot) -> Result<std::string_view> {
                        std::string& into = buffers[slot];
                        into.resize(n);
                        std::size_t got = 0;
                        if (int err = fs::read_full_at(fd.get(), at, into.data(), n, got))
                          return fail(io_error(err, fmt::format("failed to read {}", path)));
                        return std::string_view(into).substr(0, got);
                      });
}

Status sync_dir(const std::string& dir) {
  fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(io_error(errno, fmt::format("failed to open directory {}", dir)));
  if (::fsync(fd.get()) != 0) return fail(io_error(errno, fmt::format("failed to sync directory {}", dir)));
  return {};
}

Result<LogWriter> LogWriter::open(const std::string& path, std::size_t max_record) {
  LogWriter w;
  w.path_ = path;
  w.max_record_ = max_record;
  bool created = false;
  // Opening without O_CREAT first tells an existing log from a new one. O_EXCL then makes sure
  // created is true only if this call made the file; if another process got there first, the
  // existing file is opened instead.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return fail(io_error(errno, fmt::format("failed to open {}", path)));
  w.fd_.reset(fd);
  if (created) {
    if (auto st = sync_dir(fs::parent_dir(path)); !st) return fail(st.error());
    return w;
  }
  // The scan uses this writer's max_record, so it must not be smaller than the largest record
  // already in the log: a longer one counts as corrupt and is cut off with everything after it.
  auto rb = read_log(
      path, [](std::string_view) {}, max_record);
  if (!rb) return fail(rb.error());
  w.size_ = rb->valid_bytes;
  w.tail_ = rb->tail;
  if (rb->dropped_bytes > 0) {
    if (::ftruncate(fd, static_cast<off_t>(rb->valid_bytes)) != 0 || ::fdatasync(fd) != 0) {
      return fail(io_error(errno, fmt::format("failed to cut the torn end of {}", path)));
    }
  }
  return w;
}

Status LogWriter::append(std::string_view payload) {
  if (broken_) return fail(fmt::format("{} could not be cut back after a failed append", path_));
  if (payload.size() > max_record_) {
    return fail(fmt::format("a record of {} bytes is larger than the limit of {} bytes", payload.size(), max_record_));
  }
  std::string rec = frame(payload);
  std::size_t done = 0;
  int err = 0;
  while (done < rec.size()) {
    ssize_t n = ::write(fd_.get(), rec.data() + done, rec.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // Treated as an error, since a write that makes no progress would keep the loop running
    // forever.
    if (n == 0) {
      err = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fdatasync(fd_.get()) != 0) err = errno;
  // Bytes left from a partial record would stop a reader before any later one, so they are cut
  // off, and if that fails broken_ blocks further appends. O_APPEND puts the next write at the new
  // end without a seek.
  if (err != 0) {
    if (done > 0 && ::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) broken_ = true;
    return fail(io_error(err, fmt::format("failed to append to {}", path_)));
  }
  size_ += rec.size();
  return {};
}

}  // namespace skav::wal
