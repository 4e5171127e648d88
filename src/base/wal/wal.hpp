// An append-only log of framed records, in the manner of leveldb's log:
// each record is an 8-byte header and its payload.
//
//   bytes 0..3  masked CRC-32C of bytes 4..7 and the payload, little-endian
//   bytes 4..7  payload length, little-endian
//
// CRC-32C (Castagnoli) rather than zlib's CRC-32: it detects more error
// patterns at these record lengths and is the checksum leveldb and ext4
// chose for the same job. The checksum covers the length too, so a flipped
// length bit is caught rather than read as a short record, and it is
// masked (rotated plus a constant) so that a run of zero bytes, what a
// crash may leave at the end of a file, never checks out.
//
// Every append is one write followed by fdatasync: once `append` returns,
// the record survives a crash. A crash during an append leaves at most one
// torn record at the end; reading back stops at the first record that is
// incomplete or fails its checksum and says how many bytes it left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace skav::wal {

inline constexpr std::size_t kHeaderBytes = 8;
// The largest payload a record may hold. A header that claims more is
// corrupt; an append of more is refused before anything is written.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;

std::uint32_t crc32c(std::string_view data, std::uint32_t crc = 0);
std::uint32_t mask_crc(std::uint32_t crc);

// The framed record of one payload (header and payload).
std::string frame(std::string_view payload);

enum class Tail : std::uint8_t {
  Clean,    // the log ends after a whole record (or is empty)
  Torn,     // the log ends inside a record
  Corrupt,  // a record fails its checksum or claims an impossible length
};

struct ReadBack {
  std::uint64_t records = 0;
  std::uint64_t valid_bytes = 0;    // the length of the log up to its last good record
  std::uint64_t dropped_bytes = 0;  // what follows it
  Tail tail = Tail::Clean;
};

using RecordSink = std::function<void(std::string_view payload)>;

// Reads the records of a log file, streamed, in order, into `sink`; a
// missing file is an empty log.
Result<ReadBack> read_log(const std::string& path, const RecordSink& sink, std::size_t max_record = kMaxRecordBytes);

// fsyncs a directory, so that a file created or removed in it stays so.
Status sync_dir(const std::string& dir);

class LogWriter {
 public:
  // Opens the log for appending. A missing file is created and its
  // directory synced; a torn or corrupt tail is cut off first (and synced),
  // so that new records never sit behind bytes a reader stops at.
  static Result<LogWriter> open(const std::string& path, std::size_t max_record = kMaxRecordBytes);

  // Writes one record and syncs it. On failure the log is cut back to its
  // previous length, so a failed append leaves nothing behind; when even
  // that fails the writer refuses further appends.
  Status append(std::string_view payload);

  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  LogWriter() = default;
  std::string path_;
  fs::UniqueFd fd_;
  std::uint64_t size_ = 0;
  Tail tail_ = Tail::Clean;
  std::size_t max_record_ = kMaxRecordBytes;
  bool broken_ = false;
};

}  // namespace skav::wal
