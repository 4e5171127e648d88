// A deflate encoder for the image rows a social card draws its text on.
// Unfiltered those rows are long runs of one pixel (the canvas), after the
// Sub filter of one byte, broken by glyph pixels that often repeat the row
// above (strokes) or an edge drawn before. The encoder looks for repeats at distances 1, 4 and
// one row, and at the last place the same four bytes were seen: one probe
// where a general matcher follows a chain, and about as small a result as
// zlib's default level, coded with Huffman codes made for the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace skav::site::og {

// Appends to `out` a raw deflate piece holding `bytes` (`row_bytes` per
// image row, for the repeats of the row above): one block, not the last,
// then an empty stored block, so the piece ends on a byte boundary and
// another piece may follow it in the same stream. `adler` is updated with
// `bytes` as zlib's adler32 would update it.
void deflate_rows(const std::uint8_t* bytes, std::size_t n, std::size_t row_bytes, std::string& out,
                  std::uint32_t& adler);

// zlib's adler32 of `n` bytes after `adler`, 64 bytes a step where the
// processor has AVX2, 32 where it has SSSE3: zlib's own sums a byte at a
// time.
std::uint32_t adler32_of(std::uint32_t adler, const std::uint8_t* bytes, std::size_t n);

// zlib's crc32 of `n` bytes after `crc`, 64 bytes a step by carry-less
// multiplication where the processor has it: a card's PNG chunks are
// checked this way.
std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n);

// The ways of working those sums, each run as asked where the processor
// can run it: the tests hold every one to zlib, not only the one this
// machine would choose.
enum class SumWay : std::uint8_t { Plain, Ssse3, Avx2, Clmul };
bool can_run(SumWay way);
std::uint32_t adler32_by(SumWay way, std::uint32_t adler, const std::uint8_t* bytes, std::size_t n);
std::uint32_t crc32_by(SumWay way, std::uint32_t crc, const std::uint8_t* bytes, std::size_t n);

}  // namespace skav::site::og
