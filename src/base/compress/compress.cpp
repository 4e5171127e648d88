#include "base/compress/compress.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>
#include <zlib.h>
// For ZSTD_decompressBound, which the shared library exports as well.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace skav::compress {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The next size to grow an output buffer to, never past `max_size`.
std::size_t grown(std::size_t now, std::size_t max_size) {
  const std::size_t want = now < kChunk ? kChunk : now * 2;
  return std::min(want, max_size);
}

}  // namespace

bool is_zstd_frame(std::string_view bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x28 &&
         static_cast<unsigned char>(bytes[1]) == 0xB5 && static_cast<unsigned char>(bytes[2]) == 0x2F &&
         static_cast<unsigned char>(bytes[3]) == 0xFD;
}

namespace {

// One compression and one decompression context per thread, made on first
// use: making one costs more than packing a page-sized text with it, and
// callers pack and unpack thousands of those.
struct ThreadContexts {
  ZSTD_CCtx* c = nullptr;
  ZSTD_DCtx* d = nullptr;
  // Room for small frames, kept between calls.
  std::string scratch;
  ~ThreadContexts() {
    ZSTD_freeCCtx(c);
    ZSTD_freeDCtx(d);
  }
};

ThreadContexts& thread_contexts() {
  thread_local ThreadContexts held;
  return held;
}

// Frames up to this bound are made in the thread's scratch room and copied
// out at their size; larger ones get their own buffer.
constexpr std::size_t kScratchBound = 1 << 20;

}  // namespace

Result<std::string> zstd_compress(std::string_view bytes, int level) {
  try {
    ThreadContexts& t = thread_contexts();
    if (t.c == nullptr) t.c = ZSTD_createCCtx();
    if (t.c == nullptr) return fail("zstd compression failed: out of memory");
    const std::size_t bound = ZSTD_compressBound(bytes.size());
    const bool small = bound <= kScratchBound;
    std::string big;
    std::string& room = small ? t.scratch : big;
    if (room.size() < bound) room.resize(bound);
    // Compresses at `level` alone, whatever an earlier call left set, so
    // the frame is byte for byte the one-shot ZSTD_compress frame.
    const std::size_t n = ZSTD_compressCCtx(t.c, room.data(), room.size(), bytes.data(), bytes.size(), level);
    if (ZSTD_isError(n)) return fail(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n)));
    if (!small) {
      big.resize(n);
      // Held by callers that keep many of them: not at the bound's size.
      big.shrink_to_fit();
      return big;
    }
    return std::string(room.data(), n);
  } catch (const std::bad_alloc&) {
    return fail("zstd compression failed: out of memory");
  }
}

ZstdWriter::ZstdWriter(int level) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) {
    error_ = "zstd compression failed: out of memory";
    return;
  }
  ctx_ = c;
  const std::size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) error_ = fmt::format("zstd compression failed: {}", ZSTD_getErrorName(rc));
}

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_)); }

void ZstdWriter::run(std::string_view piece, bool end) {
  if (!error_.empty()) return;
  try {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      if (out_.capacity() - out_.size() < kChunk) out_.reserve(std::max(out_.capacity() * 2, out_.size() + 2 * kChunk));
      const std::size_t used = out_.size();
      out_.resize(out_.capacity());
      ZSTD_outBuffer o{out_.data() + used, out_.size() - used, 0};
      const std::size_t rc =
          ZSTD_compressStream2(static_cast<ZSTD_CCtx*>(ctx_), &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
      out_.resize(used + o.pos);
      if (ZSTD_isError(rc)) {
        error_ = fmt::format("zstd compression failed: {}", ZSTD_getErrorName(rc));
        return;
      }
      if (end ? rc == 0 : in.pos == in.size) return;
    }
  } catch (const std::bad_alloc&) {
    error_ = "zstd compression failed: out of memory";
  }
}

void ZstdWriter::add(std::string_view piece) {
  if (!piece.empty()) run(piece, false);
}

Result<std::string> ZstdWriter::finish() {
  run({}, true);
  if (!error_.empty()) return fail(error_);
  return std::move(out_);
}

Result<std::string> zstd_decompress(std::string_view bytes, std::size_t max_size) {
  std::string out;
  if (auto done = zstd_decompress_into(bytes, max_size, out); !done) return fail(std::move(done.error()));
  return out;
}

Status zstd_decompress_into(std::string_view bytes, std::size_t max_size, std::string& out) {
  out.clear();
  if (bytes.empty()) return fail("zstd data is cut short");
  ThreadContexts& t = thread_contexts();
  if (t.d == nullptr) t.d = ZSTD_createDCtx();
  if (t.d == nullptr) return fail("zstd: out of memory");
  ZSTD_DStream* ds = t.d;
  // Whatever an earlier frame (finished or failed) left in the context.
  if (const std::size_t rc = ZSTD_DCtx_reset(ds, ZSTD_reset_session_only); ZSTD_isError(rc))
    return fail(fmt::format("damaged zstd data: {}", ZSTD_getErrorName(rc)));
  try {
    // A frame that states its size gets its room at once.
    const unsigned long long stated = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) {
      if (stated > max_size) return fail(fmt::format("zstd content is larger than {} bytes", max_size));
      out.resize(static_cast<std::size_t>(stated));
    } else {
      // A streamed frame states no size; the bound from its block headers
      // is within a block of it, so the text is never grown and copied.
      const unsigned long long bound = ZSTD_decompressBound(bytes.data(), bytes.size());
      if (bound != ZSTD_CONTENTSIZE_ERROR && bound <= max_size) out.resize(static_cast<std::size_t>(bound));
    }
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    std::size_t produced = 0;
    std::size_t last = 0;  // 0 once a frame is complete
    while (in.pos < in.size) {
      if (produced == out.size()) {
        if (out.size() >= max_size) return fail(fmt::format("zstd content is larger than {} bytes", max_size));
        out.resize(grown(out.size(), max_size));
      }
      ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
      const std::size_t before = in.pos;
      last = ZSTD_decompressStream(ds, &o, &in);
      if (ZSTD_isError(last)) return fail(fmt::format("damaged zstd data: {}", ZSTD_getErrorName(last)));
      produced += o.pos;
      // Room was left and no input was taken: the decoder can go no further.
      if (o.pos == 0 && in.pos == before && produced < out.size()) break;
    }
    // Output still buffered inside the decoder once all input is taken.
    while (last != 0) {
      if (produced == out.size()) {
        if (out.size() >= max_size) return fail(fmt::format("zstd content is larger than {} bytes", max_size));
        out.resize(grown(out.size(), max_size));
      }
      ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
      last = ZSTD_decompressStream(ds, &o, &in);
      if (ZSTD_isError(last)) return fail(fmt::format("damaged zstd data: {}", ZSTD_getErrorName(last)));
      produced += o.pos;
      if (o.pos == 0) break;
    }
    if (last != 0) return fail("zstd data is cut short");
    out.resize(produced);
    return {};
  } catch (const std::bad_alloc&) {
    return fail("zstd: out of memory");
  }
}

namespace {

// With `prefix`, stops without failing once `max_size` bytes are out.
Result<std::string> inflate_zlib(std::string_view bytes, std::size_t max_size, bool prefix) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail("zlib: cannot start inflating");
  struct End {
    z_stream* p;
    ~End() { inflateEnd(p); }
  } owned{&zs};
  try {
    std::string out;
    // zlib counts in uInt: feed the input in pieces it can take.
    std::size_t fed = 0;
    std::size_t produced = 0;
    for (;;) {
      if (zs.avail_in == 0 && fed < bytes.size()) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - fed, 1u << 30);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
        zs.avail_in = static_cast<uInt>(n);
        fed += n;
      }
      if (produced == out.size()) {
        if (prefix && produced >= max_size) break;
        if (out.size() >= max_size) return fail(fmt::format("zlib content is larger than {} bytes", max_size));
        out.resize(grown(out.size(), max_size));
      }
      const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = static_cast<uInt>(room);
      const uInt in_before = zs.avail_in;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      produced += room - zs.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
        return fail(fmt::format("damaged zlib data: {}", zs.msg != nullptr ? zs.msg : "invalid stream"));
      // No progress with output room left: the input ran out before the end.
      const bool stuck = zs.avail_in == in_before && zs.avail_out == room;
      if (stuck && zs.avail_in == 0 && fed == bytes.size()) return fail("zlib data is cut short");
      if (stuck && zs.avail_in != 0) return fail("damaged zlib data: no progress");
    }
    out.resize(produced);
    return out;
  } catch (const std::bad_alloc&) {
    return fail("zlib: out of memory");
  }
}

}  // namespace

Result<std::string> zlib_deflate(std::string_view bytes, int level) {
  try {
    std::string out(compressBound(bytes.size()), '\0');
    uLongf size = out.size();
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                             bytes.size(), level);
    if (rc == Z_MEM_ERROR) return fail("zlib: out of memory");
    if (rc != Z_OK) return fail(fmt::format("zlib: cannot compress (level {})", level));
    out.resize(size);
    // A snapshot holds every new object's stream until its pack is
    // written: at the bound's size they would weigh as much as the pages.
    out.shrink_to_fit();
    return out;
  } catch (const std::bad_alloc&) {
    return fail("zlib: out of memory");
  }
}

Result<std::string> gzip_compress(std::string_view bytes, int level) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer around the stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(fmt::format("zlib: cannot start a gzip stream (level {})", level));
  try {
    std::string out(deflateBound(&zs, bytes.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const std::size_t size = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail("zlib: cannot compress a gzip stream");
    out.resize(size);
    return out;
  } catch (const std::bad_alloc&) {
    deflateEnd(&zs);
    return fail("zlib: out of memory");
  }
}

Result<std::string> zlib_inflate(std::string_view bytes, std::size_t max_size) {
  return inflate_zlib(bytes, max_size, false);
}

Result<std::string> zlib_inflate_prefix(std::string_view bytes, std::size_t size) {
  return inflate_zlib(bytes, size, true);
}

}  // namespace skav::compress

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace skav::compress {

Result<std::string> brotli_compress(std::string_view bytes, int quality, int window) {
  try {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE)
      return fail("brotli compression failed");
    out.resize(size);
    return out;
  } catch (const std::bad_alloc&) {
    return fail("brotli compression failed: out of memory");
  }
}

namespace {

// One encoder run over `bytes` at `offset` of its stream, flushed (or, at
// the end, finished).
Result<std::string> brotli_run(std::string_view bytes, int quality, int window, std::uint64_t offset, bool last) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli encoder could not start");
  struct Free {
    BrotliEncoderState* s;
    ~Free() { BrotliEncoderDestroyInstance(s); }
  } guard{state};
  // Beyond the window every offset has the same effect; the encoder takes
  // no more than 2^30.
  const std::uint64_t at = std::min<std::uint64_t>(offset, std::uint64_t{1} << 30);
  if (!BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality)) ||
      !BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, static_cast<std::uint32_t>(window)) ||
      !BrotliEncoderSetParameter(state, BROTLI_PARAM_STREAM_OFFSET, static_cast<std::uint32_t>(at)) ||
      !BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT,
                                 static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1u << 30))))
    return fail("brotli encoder refused its parameters");
  try {
    std::string out;
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t in_left = bytes.size();
    const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
    while (true) {
      std::size_t out_left = 0;
      if (!BrotliEncoderCompressStream(state, op, &in_left, &in, &out_left, nullptr, nullptr))
        return fail("brotli compression failed");
      std::size_t size = 0;
      const std::uint8_t* produced = BrotliEncoderTakeOutput(state, &size);
      out.append(reinterpret_cast<const char*>(produced), size);
      // A piece after the first is not flushed whole when its input runs
      // out (the encoder emits its first bytes apart): flushed means a call
      // that has nothing more to give.
      const bool done =
          last ? BrotliEncoderIsFinished(state) : in_left == 0 && size == 0 && !BrotliEncoderHasMoreOutput(state);
      if (done) return out;
    }
  } catch (const std::bad_alloc&) {
    return fail("brotli compression failed: out of memory");
  }
}

}  // namespace

Result<std::string> brotli_compress_piece(std::string_view bytes, int quality, int window, std::uint64_t offset) {
  return brotli_run(bytes, quality, window, offset, false);
}

Result<std::string> brotli_stream_end(int quality, int window, std::uint64_t offset) {
  return brotli_run({}, quality, window, offset, true);
}

Result<std::string> brotli_decompress(std::string_view bytes, std::size_t max_size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli decoder could not start");
  struct Free {
    BrotliDecoderState* s;
    ~Free() { BrotliDecoderDestroyInstance(s); }
  } guard{state};
  try {
    std::string out;
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (true) {
      if (out.size() >= max_size) return fail("brotli stream is larger than allowed");
      const std::size_t had = out.size();
      out.resize(grown(had, max_size));
      std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + had;
      std::size_t out_left = out.size() - had;
      const BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
      out.resize(out.size() - out_left);
      if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
      if (r == BROTLI_DECODER_RESULT_ERROR)
        return fail(
            fmt::format("brotli stream is damaged: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state))));
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli stream is cut short");
    }
  } catch (const std::bad_alloc&) {
    return fail("brotli decompression failed: out of memory");
  }
}

}  // namespace skav::compress
