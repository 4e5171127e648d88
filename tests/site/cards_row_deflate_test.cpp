#include "site/cards/row_deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/compress/compress.hpp"
#include "merkle/blake3.hpp"

namespace skav::site::og {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pieces made one after another, closed into a zlib stream as a card's
// image data is; inflating it checks every code and the checksum.
std::string zlib_stream(const std::vector<Bytes>& pieces, std::size_t row_bytes) {
  std::string out("\x78\x01", 2);
  std::uint32_t adler = 1;
  for (const Bytes& p : pieces) {
    const std::size_t before = out.size();
    deflate_rows(p.data(), p.size(), row_bytes, out, adler);
    EXPECT_GT(out.size(), before);
  }
  out.append("\x03\x00", 2);  // the last block: empty
  for (int shift = 24; shift >= 0; shift -= 8) out += char(adler >> shift);
  return out;
}

std::string joined(const std::vector<Bytes>& pieces) {
  std::string s;
  for (const Bytes& p : pieces) s.append(p.begin(), p.end());
  return s;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = std::uint8_t(rng());
  return b;
}

// Rows of `row` bytes, each the one above with a few bytes changed: the
// strokes of glyphs repeat like this.
Bytes strokes(std::size_t rows, std::size_t row, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b = random_bytes(row, seed);
  for (std::size_t r = 1; r < rows; ++r) {
    for (std::size_t k = 0; k < row; ++k) b.push_back(b[(r - 1) * row + k]);
    for (int c = 0; c < 3; ++c) b[r * row + rng() % row] = std::uint8_t(rng());
  }
  return b;
}

// Byte k appears fib(k) times, shuffled: an unlimited Huffman code would
// need codes far longer than deflate allows.
Bytes skewed() {
  Bytes b;
  std::uint32_t f0 = 1, f1 = 1;
  for (int k = 0; k < 24; ++k) {
    b.insert(b.end(), f0, std::uint8_t(k * 7 + 1));
    const std::uint32_t next = f0 + f1;
    f0 = f1, f1 = next;
  }
  std::shuffle(b.begin(), b.end(), std::mt19937(7));
  return b;
}

// One block of noise again and again with runs of the canvas between, the
// gaps chosen so the copies lie at every kind of distance: near, far, at
// the end of the window (32768 back) and just past it, where a copy can no
// longer be used.
Bytes far_repeats(std::size_t block, const std::vector<std::size_t>& gaps) {
  const Bytes noise = random_bytes(block, 11);
  Bytes b(noise);
  for (const std::size_t gap : gaps) {
    b.insert(b.end(), gap, 0);
    b.insert(b.end(), noise.begin(), noise.end());
  }
  return b;
}

struct Case {
  const char* name;
  std::vector<Bytes> pieces;
  std::size_t row_bytes;
};

std::vector<Case> cases() {
  const std::size_t card_row = 1200 * 4 + 1;
  Bytes plain_row(card_row, 0);
  plain_row[0] = 1, plain_row[1] = 13, plain_row[2] = 17, plain_row[3] = 23, plain_row[4] = 255;
  Bytes plain_rows;
  for (int r = 0; r < 40; ++r) plain_rows.insert(plain_rows.end(), plain_row.begin(), plain_row.end());
  Bytes inked = plain_rows;
  for (std::size_t r = 0; r < 40; ++r)
    for (std::size_t x = 300; x < 340; ++x) inked[r * card_row + 1 + x * 4] = std::uint8_t(x + r);

  return {
      {"empty", {Bytes{}}, 97},
      {"one byte", {Bytes{42}}, 97},
      {"two bytes", {Bytes{0, 0}}, 97},
      {"a long run of one byte", {Bytes(70000, 0xAB)}, 97},
      {"runs broken every few bytes",
       {[] {
         Bytes b;
         for (int i = 0; i < 5000; ++i) b.insert(b.end(), std::size_t(1 + i % 300), std::uint8_t(i % 5));
         return b;
       }()},
       97},
      {"noise", {random_bytes(50000, 1)}, 97},
      {"rows that repeat the row above", {strokes(60, 97, 2)}, 97},
      {"a pattern four bytes long",
       {[] {
         Bytes b;
         for (int i = 0; i < 4000; ++i) b.insert(b.end(), {1, 2, 3, std::uint8_t(i / 50)});
         return b;
       }()},
       97},
      {"frequencies that need the code lengths capped", {skewed()}, 97},
      {"card rows, plain and inked", {plain_rows, inked}, card_row},
      {"rows longer than the window reaches", {strokes(3, 40000, 3)}, 40000},
      {"several pieces of one stream", {random_bytes(3000, 4), Bytes(9000, 0), strokes(20, 97, 5), Bytes{7}}, 97},
      {"copies at far distances", {far_repeats(300, {7, 1000, 20000, 32768 - 300, 32768 - 299, 40000})}, 97},
      {"a copy beside the row distance", {far_repeats(50, {47, 46, 48})}, 97},
  };
}

TEST(RowDeflate, PiecesInflateToTheirBytesWithTheRightChecksum) {
  for (const Case& c : cases()) {
    const std::string stream = zlib_stream(c.pieces, c.row_bytes);
    auto back = compress::zlib_inflate(stream, 64u << 20);
    ASSERT_TRUE(back) << c.name << ": " << back.error().report();
    EXPECT_TRUE(*back == joined(c.pieces)) << c.name;
  }
}

// The encoder's choices are part of every card's bytes: a faster search
// must make the same pieces, and a search that finds other repeats must
// come with a new drawing version, so that a rebuild draws its cards again.
// The digests are of the pieces the greedy search over the three near
// distances and the last place of each four bytes made.
TEST(RowDeflate, ThePiecesAreTheBytesThePlainSearchMade) {
  const std::pair<const char*, const char*> want[] = {
      {"empty", "3eb6960c0411e822aea623a30f1fddce0dc2194aac31d36356afe7274320cd30"},
      {"one byte", "5183ae60e57e4f887d8abb902bc5e7983c7285a03e8abcbe74aa327307730ca0"},
      {"two bytes", "4a03d47ec01c241c2b51ec3d16b269ff2f6ceead5b6413bf09ec03bbe0d40904"},
      {"a long run of one byte", "ceec4064316d3925eaa3e72f9e9c1fbfdf6713ee6d831c385a7504ec7b70f44c"},
      {"runs broken every few bytes", "6c56a92ca7be9a879bb3f75f7507943b7e2d437bb3b82ae9939d3a087ba97582"},
      {"noise", "ec6454ad2a03915477bbea789a95437302c9af1f4021cb7f9ac035f6541f21c5"},
      {"rows that repeat the row above", "dc710449731127e5f1512639e9431b982c0c7c15edd779630c9471356271de6a"},
      {"a pattern four bytes long", "3126412e93b9d4afab41fa842b42c99ec1885d48835e56b71b1b5b5ae031009f"},
      {"frequencies that need the code lengths capped",
       "76ec25f5de722c3ad290d32538828464d80204d4a4a23da0d5cecaec215c6e70"},
      {"card rows, plain and inked", "e5c59777ae360b4451754a6cdc9dfe72104248649493faeed627094332d3310f"},
      {"rows longer than the window reaches", "4c451aa749a927f3f0d645c7ef3823bcc6b769d626d9f9c2886f0d9357d1293b"},
      {"several pieces of one stream", "ba0f1f467e20d2b8ff08f7a929386b3d3564a833b1c4f21e52fb2247ac1218b6"},
      {"copies at far distances", "e987597732d220bfded65a69a77da672157dc79061e19f01680de28ed2765e17"},
      {"a copy beside the row distance", "4e33ec08c9ca243b8fcc90f74351dcce94e3b18e9e9e8af2ccc5e6a0140893b3"},
  };
  const std::vector<Case> all = cases();
  ASSERT_EQ(all.size(), std::size(want));
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_STREQ(all[i].name, want[i].first);
    EXPECT_EQ(merkle::blake3(zlib_stream(all[i].pieces, all[i].row_bytes)).to_hex(), want[i].second) << all[i].name;
  }
}

TEST(RowDeflate, RunsAndStrokesCompressFar) {
  const std::size_t row = 4801;
  Bytes rows(row * 100, 0);
  for (std::size_t r = 0; r < 100; ++r) rows[r * row] = 1;
  std::string out;
  std::uint32_t adler = 1;
  deflate_rows(rows.data(), rows.size(), row, out, adler);
  EXPECT_LT(out.size(), rows.size() / 100);
  const Bytes s = strokes(100, row, 9);
  out.clear();
  deflate_rows(s.data(), s.size(), row, out, adler);
  // The first row is noise; every later one costs a few dozen bytes of
  // repeats and changed bytes, where a hundred rows of noise take 100 rows.
  EXPECT_LT(out.size(), 2 * row);
}

// Glyph edges recur from letter to letter at no fixed distance: a block
// met again anywhere inside the window costs a few bytes, not its size.
TEST(RowDeflate, CopiesAnywhereInTheWindowCompressFar) {
  const Bytes copies = far_repeats(400, {3000, 9000, 500, 20000, 1234, 30000});
  std::string out;
  std::uint32_t adler = 1;
  deflate_rows(copies.data(), copies.size(), 4801, out, adler);
  // One block of noise and its codes, then six copies and runs of a few
  // bytes each, where seven blocks of noise would take 2,800.
  EXPECT_LT(out.size(), 2u * 400u);
}

// The checksum by its definition, one byte and one reduction at a time.
std::uint32_t adler_by_definition(std::uint32_t adler, const Bytes& b, std::size_t from, std::size_t n) {
  std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  for (std::size_t i = from; i < from + n; ++i) s1 = (s1 + b[i]) % 65521, s2 = (s2 + s1) % 65521;
  return (s2 << 16) | s1;
}

TEST(RowDeflate, ChecksumOfAnyLengthStartAndAlignment) {
  const Bytes ones(70000, 0xFF);  // the largest sums between reductions
  const Bytes noise = random_bytes(70000, 11);
  for (const Bytes* b : {&ones, &noise})
    for (std::size_t n : {0, 1, 15, 16, 31, 32, 33, 5535, 5536, 5552, 5553, 11104, 40000, 69990})
      for (std::size_t from : {0, 1, 7})
        for (std::uint32_t start : {1u, 0xFFF0FFF0u, 0x12345678u % 65521u}) {
          const std::uint32_t seed = ((start >> 16) % 65521 << 16) | ((start & 0xFFFF) % 65521);
          const std::uint32_t want = adler_by_definition(seed, *b, from, n);
          EXPECT_EQ(adler32_of(seed, b->data() + from, n), want) << n << " from " << from << " start " << seed;
          for (SumWay way : {SumWay::Plain, SumWay::Ssse3, SumWay::Avx2})
            if (can_run(way)) {
              EXPECT_EQ(adler32_by(way, seed, b->data() + from, n), want)
                  << "way " << int(way) << ", " << n << " from " << from << " start " << seed;
            }
        }
}

TEST(RowDeflate, CrcOfAnyLengthStartAndAlignmentIsZlibs) {
  const Bytes ones(70000, 0xFF);
  const Bytes noise = random_bytes(70000, 12);
  for (const Bytes* b : {&ones, &noise})
    for (std::size_t n : {0, 1, 15, 16, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 29861, 69990})
      for (std::size_t from : {0, 1, 7})
        for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
          const auto want = std::uint32_t(crc32(start, b->data() + from, uInt(n)));
          EXPECT_EQ(crc32_of(start, b->data() + from, n), want) << n << " from " << from << " start " << start;
          for (SumWay way : {SumWay::Plain, SumWay::Clmul})
            if (can_run(way)) {
              EXPECT_EQ(crc32_by(way, start, b->data() + from, n), want)
                  << "way " << int(way) << ", " << n << " from " << from << " start " << start;
            }
        }
}

// The program asks the processor itself; libgcc's probe is the oracle.
TEST(RowDeflate, WaysRunWhereTheProcessorOffersThem) {
  const struct {
    SumWay way;
    bool offered;
  } cases[] = {
      {SumWay::Plain, true},
      {SumWay::Ssse3, __builtin_cpu_supports("ssse3") != 0},
      {SumWay::Avx2, __builtin_cpu_supports("avx2") != 0},
      {SumWay::Clmul, __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")},
  };
  for (const auto& c : cases) EXPECT_EQ(can_run(c.way), c.offered) << "way " << int(c.way);
}

}  // namespace
}  // namespace skav::site::og
