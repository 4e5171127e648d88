// Compression: zstd frames for the state files we write, zlib streams as
// git stores its objects, and Brotli streams for precompressed site files. Every decoder takes a bound on what it may
// produce and fails on input that is cut short, so damaged or hostile
// bytes end in an error, never in a loop or an unbounded allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace skav::compress {

// One zstd frame holding `bytes`; level 3 is zstd's own default.
Result<std::string> zstd_compress(std::string_view bytes, int level = 3);

// One zstd frame made from its content handed over in pieces, so the
// content is never held whole; the frame is the same content as
// zstd_compress would hold, and reads back the same.
class ZstdWriter {
 public:
  explicit ZstdWriter(int level = 3);
  ~ZstdWriter();
  ZstdWriter(const ZstdWriter&) = delete;
  ZstdWriter& operator=(const ZstdWriter&) = delete;
  // The first failure is kept; later pieces are ignored.
  void add(std::string_view piece);
  // The whole frame, or the first failure.
  Result<std::string> finish();

 private:
  void run(std::string_view piece, bool end);
  void* ctx_ = nullptr;
  std::string out_;
  std::string error_;
};

// True when `bytes` starts like a zstd frame.
bool is_zstd_frame(std::string_view bytes);

// The content of one zstd frame (several frames in a row are read in
// turn). Fails when the frame is damaged or cut short, or when the content
// would exceed `max_size` bytes.
Result<std::string> zstd_decompress(std::string_view bytes, std::size_t max_size);
// The same into `out`, whose room is used again: for a caller that reads
// many frames in turn and keeps none of them.
Status zstd_decompress_into(std::string_view bytes, std::size_t max_size, std::string& out);

// One zlib stream holding `bytes`, as git stores an object's content;
// `level` is zlib's 0-9, or -1 for its default.
Result<std::string> zlib_deflate(std::string_view bytes, int level = -1);
// One gzip member holding `bytes` (HTTP's gzip content coding); `level` as
// for zlib_deflate.
Result<std::string> gzip_compress(std::string_view bytes, int level = -1);
// The content of one zlib stream. Fails when the stream is damaged or cut
// short, or when it would produce more than `max_size` bytes. Bytes after
// the end of the stream are ignored.
Result<std::string> zlib_inflate(std::string_view bytes, std::size_t max_size);
// The first `size` bytes of a zlib stream's content (all of it when it is
// shorter); fails when the stream is damaged or cut short before them.
Result<std::string> zlib_inflate_prefix(std::string_view bytes, std::size_t size);

// One Brotli stream holding `bytes`: quality 0-11, window as log2 of its
// size (10-24).
Result<std::string> brotli_compress(std::string_view bytes, int quality, int window);
// One piece of a Brotli stream cut into pieces compressed apart (so side
// by side, or kept from an earlier stream when their bytes recur): the
// piece for `bytes` that follow `offset` bytes of the stream, ending on a
// byte boundary. The pieces of a stream, in order and each made with the
// same quality and window, joined and followed by brotli_stream_end()
// form one standard stream. A piece refers only to its own bytes, so it
// decodes the same after any earlier bytes; from an offset of the window's
// size up, the offset no longer changes the piece.
Result<std::string> brotli_compress_piece(std::string_view bytes, int quality, int window, std::uint64_t offset);
// The last piece of such a stream, `offset` being the stream's whole size.
Result<std::string> brotli_stream_end(int quality, int window, std::uint64_t offset);
// The content of one Brotli stream; fails when it is damaged or cut short,
// or when it would produce more than `max_size` bytes.
Result<std::string> brotli_decompress(std::string_view bytes, std::size_t max_size);

}  // namespace skav::compress
