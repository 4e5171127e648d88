#include "site/cards/row_deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include <cpuid.h>
#include <immintrin.h>
#include <zlib.h>

namespace skav::site::og {
namespace {

constexpr std::uint32_t kAdlerMod = 65521;
// The most bytes summed before the sums must be reduced (zlib's NMAX).
constexpr std::size_t kAdlerMax = 5552;
constexpr std::size_t kMaxMatch = 258;
constexpr std::size_t kMaxDistance = 32768;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                             33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the lengths of the code-length code are sent.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length code (0-28, add 257) of every match length 3-258.
constexpr std::array<std::uint8_t, 259> kLengthCode = [] {
  std::array<std::uint8_t, 259> t{};
  for (std::size_t len = 3; len <= 258; ++len) {
    std::uint8_t c = 0;
    while (c + 1 < 29 && kLengthBase[c + 1] <= len) ++c;
    t[len] = c;
  }
  return t;
}();

std::uint8_t distance_code(std::size_t d) {
  // The code is two bits past the highest set bit of d - 1, from 5 on.
  if (d <= 4) return std::uint8_t(d - 1);
  const unsigned top = 31u - unsigned(__builtin_clz(unsigned(d - 1)));
  return std::uint8_t(2 * top + (((d - 1) >> (top - 1)) & 1));
}

// A literal byte (distance 0) or a match of `length` bytes `distance`
// bytes back.
struct Token {
  std::uint16_t length;
  std::uint16_t distance;
};

// How many bytes from `at` repeat those `distance` before them, at most
// `limit`.
std::size_t repeat_length(const std::uint8_t* p, std::size_t at, std::size_t distance, std::size_t limit) {
  std::size_t k = 0;
  // Sixteen bytes a step: most repeats are long runs of the canvas.
  while (k + 16 <= limit) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + k - distance));
    if (const unsigned differ = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) ^ 0xFFFFu; differ != 0)
      return k + std::size_t(__builtin_ctz(differ));
    k += 16;
  }
  while (k + 8 <= limit) {
    std::uint64_t a, b;
    std::memcpy(&a, p + at + k, 8);
    std::memcpy(&b, p + at + k - distance, 8);
    if (const std::uint64_t x = a ^ b; x != 0) return k + std::size_t(__builtin_ctzll(x) / 8);
    k += 8;
  }
  while (k < limit && p[at + k] == p[at + k - distance]) ++k;
  return k;
}

std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr int kHashBits = 15;
constexpr std::size_t kHashSize = std::size_t(1) << kHashBits;
// The places inside a repeat shorter than this go into the table.
constexpr std::size_t kRememberBelow = 32;

std::uint32_t hash4(std::uint32_t v) { return (v * 2654435761u) >> (32 - kHashBits); }

// Whether the first three bytes in memory of two words agree.
bool same_three(std::uint32_t a, std::uint32_t b) {
  static_assert(std::endian::native == std::endian::little);
  return ((a ^ b) & 0xFFFFFFu) == 0;
}

// Bits into a buffer the caller sized for all of them, lowest first.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : start_(out), at_(out) {}
  // `count` bits of `bits`, lowest first.
  void put(std::uint32_t bits, int count) {
    acc_ |= std::uint64_t(bits) << used_;
    used_ += count;
    if (used_ >= 32) {
      const std::uint32_t low = std::uint32_t(acc_);
      std::memcpy(at_, &low, 4);  // little-endian, as deflate's bytes go
      at_ += 4;
      acc_ >>= 32;
      used_ -= 32;
    }
  }
  // Pads to a byte boundary and writes out what is left; the bytes written.
  std::size_t flush() {
    while (used_ > 0) {
      *at_++ = std::uint8_t(acc_);
      acc_ >>= 8;
      used_ = used_ > 8 ? used_ - 8 : 0;
    }
    acc_ = 0;
    return std::size_t(at_ - start_);
  }

 private:
  std::uint8_t* start_;
  std::uint8_t* at_;
  std::uint64_t acc_ = 0;
  int used_ = 0;
};

// Lengths of a prefix code over `freq` no longer than `limit`, as short as
// the frequencies allow; 0 for unused symbols. At least two symbols get a
// code, so the code is always complete.
void code_lengths(const std::uint32_t* freq, std::size_t n, int limit, std::uint8_t* lengths) {
  std::fill(lengths, lengths + n, 0);
  struct Leaf {
    std::uint64_t weight;
    std::uint16_t symbol;
  };
  // On the stack: a piece codes three alphabets of at most 286 symbols.
  constexpr std::size_t kMaxSymbols = 286;
  std::array<Leaf, kMaxSymbols> leaves;
  std::size_t m = 0;
  for (std::size_t s = 0; s < n; ++s)
    if (freq[s] != 0) leaves[m++] = {freq[s], std::uint16_t(s)};
  for (std::size_t s = 0; m < 2 && s < n; ++s)
    if (freq[s] == 0) leaves[m++] = {1, std::uint16_t(s)};
  std::sort(leaves.begin(), leaves.begin() + std::ptrdiff_t(m), [](const Leaf& a, const Leaf& b) {
    return a.weight != b.weight ? a.weight < b.weight : a.symbol < b.symbol;
  });
  // Huffman's merging with two queues: the sorted leaves and the inner
  // nodes, which are made in order of weight.
  std::array<std::uint64_t, 2 * kMaxSymbols> weight;
  std::array<std::size_t, 2 * kMaxSymbols> parent{};
  for (std::size_t i = 0; i < m; ++i) weight[i] = leaves[i].weight;
  std::size_t leaf = 0, inner = m;
  for (std::size_t next = m; next < 2 * m - 1; ++next) {
    std::size_t pick[2];
    for (std::size_t& p : pick) {
      if (leaf < m && (inner >= next || weight[leaf] <= weight[inner])) p = leaf++;
      else p = inner++;
    }
    weight[next] = weight[pick[0]] + weight[pick[1]];
    parent[pick[0]] = parent[pick[1]] = next;
  }
  std::array<std::size_t, 2 * kMaxSymbols> depth{};
  std::array<std::size_t, kMaxSymbols + 1> count{};  // by depth, at most m - 1 or the limit
  const std::size_t count_size = std::max<std::size_t>(m, std::size_t(limit)) + 1;
  for (std::size_t i = 2 * m - 1; i-- > 0;) {
    if (i + 1 < 2 * m - 1) depth[i] = depth[parent[i]] + 1;
    if (i < m) ++count[depth[i]];
  }
  // Codes longer than the limit are folded into it, then codes are moved
  // down from shorter lengths until the code is complete again.
  for (std::size_t len = std::size_t(limit) + 1; len < count_size; ++len) count[std::size_t(limit)] += count[len];
  std::uint64_t total = 0;
  for (int len = limit; len > 0; --len) total += std::uint64_t(count[std::size_t(len)]) << (limit - len);
  while (total != (std::uint64_t(1) << limit)) {
    --count[std::size_t(limit)];
    for (int len = limit - 1; len > 0; --len)
      if (count[std::size_t(len)] != 0) {
        --count[std::size_t(len)];
        count[std::size_t(len) + 1] += 2;
        break;
      }
    --total;
  }
  // The rarest symbols take the longest codes.
  std::size_t at = 0;
  for (int len = limit; len > 0; --len)
    for (std::size_t k = 0; k < count[std::size_t(len)]; ++k) lengths[leaves[at++].symbol] = std::uint8_t(len);
}

// Each byte with its bits in the other order.
constexpr std::array<std::uint8_t, 256> kReversed = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v)
    for (unsigned b = 0; b < 8; ++b) t[v] |= std::uint8_t(((v >> b) & 1) << (7 - b));
  return t;
}();

// Canonical codes of `lengths`, bits reversed for a writer that sends the
// lowest bit first.
void canonical_codes(const std::uint8_t* lengths, std::size_t n, std::uint16_t* codes) {
  std::uint16_t count[16] = {}, next[16] = {};
  for (std::size_t s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  std::uint16_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = std::uint16_t((code + count[bits - 1]) << 1);
    next[bits] = code;
  }
  for (std::size_t s = 0; s < n; ++s) {
    const int len = lengths[s];
    codes[s] = 0;
    if (len == 0) continue;
    const std::uint16_t c = next[len]++;
    codes[s] = std::uint16_t(((kReversed[c & 0xFF] << 8) | kReversed[c >> 8]) >> (16 - len));
  }
}

// The sums of 32 bytes at a time: s1 gains their sum, s2 their sum
// weighted 32 down to 1 plus 32 times s1 as it stood before them. Lanes
// stay below 2^32 for the 5552 bytes between reductions, as in zlib.
__attribute__((target("ssse3"))) std::uint32_t adler32_ssse3(std::uint32_t adler, const std::uint8_t* p,
                                                             std::size_t n) {
  std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  constexpr std::size_t kBlock = 32, kMaxBlocks = kAdlerMax / kBlock;
  std::size_t blocks = n / kBlock;
  n -= blocks * kBlock;
  const __m128i tap1 = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i tap2 = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  while (blocks > 0) {
    std::size_t k = std::min(blocks, kMaxBlocks);
    blocks -= k;
    __m128i v_prev = _mm_set_epi32(0, 0, 0, int(s1 * k));  // s1 of the blocks before, each block once
    __m128i v_s2 = _mm_set_epi32(0, 0, 0, int(s2));
    __m128i v_s1 = zero;
    do {
      const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      v_prev = _mm_add_epi32(v_prev, v_s1);
      v_s1 = _mm_add_epi32(v_s1, _mm_sad_epu8(b1, zero));
      v_s2 = _mm_add_epi32(v_s2, _mm_madd_epi16(_mm_maddubs_epi16(b1, tap1), ones));
      v_s1 = _mm_add_epi32(v_s1, _mm_sad_epu8(b2, zero));
      v_s2 = _mm_add_epi32(v_s2, _mm_madd_epi16(_mm_maddubs_epi16(b2, tap2), ones));
      p += kBlock;
    } while (--k > 0);
    v_s2 = _mm_add_epi32(v_s2, _mm_slli_epi32(v_prev, 5));
    v_s1 = _mm_add_epi32(v_s1, _mm_shuffle_epi32(v_s1, _MM_SHUFFLE(2, 3, 0, 1)));
    v_s1 = _mm_add_epi32(v_s1, _mm_shuffle_epi32(v_s1, _MM_SHUFFLE(1, 0, 3, 2)));
    s1 += std::uint32_t(_mm_cvtsi128_si32(v_s1));
    v_s2 = _mm_add_epi32(v_s2, _mm_shuffle_epi32(v_s2, _MM_SHUFFLE(2, 3, 0, 1)));
    v_s2 = _mm_add_epi32(v_s2, _mm_shuffle_epi32(v_s2, _MM_SHUFFLE(1, 0, 3, 2)));
    s2 = std::uint32_t(_mm_cvtsi128_si32(v_s2));
    s1 %= kAdlerMod;
    s2 %= kAdlerMod;
  }
  for (std::size_t i = 0; i < n; ++i) s1 += p[i], s2 += s1;
  return ((s2 % kAdlerMod) << 16) | (s1 % kAdlerMod);
}

__attribute__((target("avx2"))) std::uint32_t sum_lanes(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
  return std::uint32_t(_mm_cvtsi128_si32(x));
}

// The same sums 64 bytes a step with 32-byte registers: s2 gains 64 times
// s1 as it stood before each step and the bytes weighted 64 down to 1.
__attribute__((target("avx2"))) std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t n) {
  std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  constexpr std::size_t kBlock = 64, kMaxBlocks = kAdlerMax / kBlock;
  std::size_t blocks = n / kBlock;
  n -= blocks * kBlock;
  const __m256i tap1 = _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45,
                                        44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
  const __m256i tap2 = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                        12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  while (blocks > 0) {
    std::size_t k = std::min(blocks, kMaxBlocks);
    blocks -= k;
    __m256i v_prev = _mm256_setr_epi32(int(s1 * k), 0, 0, 0, 0, 0, 0, 0);
    __m256i v_s2 = _mm256_setr_epi32(int(s2), 0, 0, 0, 0, 0, 0, 0);
    __m256i v_s1 = zero;
    do {
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      v_prev = _mm256_add_epi32(v_prev, v_s1);
      v_s1 = _mm256_add_epi32(v_s1, _mm256_add_epi64(_mm256_sad_epu8(b1, zero), _mm256_sad_epu8(b2, zero)));
      v_s2 = _mm256_add_epi32(v_s2, _mm256_madd_epi16(_mm256_maddubs_epi16(b1, tap1), ones));
      v_s2 = _mm256_add_epi32(v_s2, _mm256_madd_epi16(_mm256_maddubs_epi16(b2, tap2), ones));
      p += kBlock;
    } while (--k > 0);
    v_s2 = _mm256_add_epi32(v_s2, _mm256_slli_epi32(v_prev, 6));
    s1 += sum_lanes(v_s1);
    s2 = sum_lanes(v_s2);
    s1 %= kAdlerMod;
    s2 %= kAdlerMod;
  }
  for (std::size_t i = 0; i < n; ++i) s1 += p[i], s2 += s1;
  return ((s2 % kAdlerMod) << 16) | (s1 % kAdlerMod);
}

std::uint32_t adler32_plain(std::uint32_t adler, const std::uint8_t* p, std::size_t n) {
  std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  while (n > 0) {
    const std::size_t k = std::min(n, kAdlerMax);
    for (std::size_t i = 0; i < k; ++i) s1 += p[i], s2 += s1;
    s1 %= kAdlerMod, s2 %= kAdlerMod;
    p += k, n -= k;
  }
  return (s2 << 16) | s1;
}

// `acc` carried 128 bits on by `k`, with the next 16 bytes added.
__attribute__((target("pclmul,sse4.1"))) __m128i crc32_fold_in(__m128i acc, __m128i next, __m128i k) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), lo);
}

// The CRC of PNG and zlib (reflected, polynomial 0xEDB88320) of 64 bytes
// or more, a multiple of 16, by folding with carry-less multiplication:
// `crc` and the result without their inversions.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_fold(std::uint32_t crc, const std::uint8_t* p,
                                                                  std::size_t n) {
  // x^(4*128+64) etc. mod P, bit-reflected, and P with its Barrett constant.
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64, n -= 64;
  while (n >= 64) {
    const __m128i f1 = _mm_clmulepi64_si128(x1, k1k2, 0x00), f2 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    const __m128i f3 = _mm_clmulepi64_si128(x3, k1k2, 0x00), f4 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k1k2, 0x11), f1), load(p));
    x2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, k1k2, 0x11), f2), load(p + 16));
    x3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, k1k2, 0x11), f3), load(p + 32));
    x4 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x4, k1k2, 0x11), f4), load(p + 48));
    p += 64, n -= 64;
  }
  x1 = crc32_fold_in(crc32_fold_in(crc32_fold_in(x1, x2, k3k4), x3, k3k4), x4, k3k4);
  for (; n >= 16; p += 16, n -= 16) x1 = crc32_fold_in(x1, load(p), k3k4);
  // 128 bits to 64, then Barrett's reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5k0, 0x00), _mm_srli_si128(x1, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  return std::uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

struct CpuFeatures {
  bool ssse3 = false, sse41 = false, pclmul = false, avx2 = false;
};

// Asked of the processor on first use, not by __builtin_cpu_supports:
// that links libgcc's probe, a constructor whose CPUID queries (each a
// trap to the hypervisor on a virtual machine) every start of the program
// would pay, card or not.
CpuFeatures probe_cpu() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.ssse3 = (c & bit_SSSE3) != 0;
  f.sse41 = (c & bit_SSE4_1) != 0;
  f.pclmul = (c & bit_PCLMUL) != 0;
  const bool avx = (c & bit_AVX) != 0 && (c & bit_OSXSAVE) != 0;
  if (avx && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) != 0) {
    // The system must also save the vector registers: XCR0's SSE and AVX bits.
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    f.avx2 = (lo & 6) == 6;
  }
  return f;
}

}  // namespace

bool can_run(SumWay way) {
  static const CpuFeatures cpu = probe_cpu();
  switch (way) {
    case SumWay::Plain: return true;
    case SumWay::Ssse3: return cpu.ssse3;
    case SumWay::Avx2: return cpu.avx2;
    case SumWay::Clmul: return cpu.pclmul && cpu.sse41;
  }
  return false;
}

std::uint32_t crc32_by(SumWay way, std::uint32_t crc, const std::uint8_t* bytes, std::size_t n) {
  if (way == SumWay::Clmul && n >= 64) {
    const std::size_t folded = n & ~std::size_t(15);
    crc = ~crc32_fold(~crc, bytes, folded);
    bytes += folded, n -= folded;
  }
  return std::uint32_t(crc32_z(crc, bytes, n));
}

std::uint32_t adler32_by(SumWay way, std::uint32_t adler, const std::uint8_t* bytes, std::size_t n) {
  switch (way) {
    case SumWay::Avx2: return adler32_avx2(adler, bytes, n);
    case SumWay::Ssse3: return adler32_ssse3(adler, bytes, n);
    default: return adler32_plain(adler, bytes, n);
  }
}

std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n) {
  static const SumWay way = can_run(SumWay::Clmul) ? SumWay::Clmul : SumWay::Plain;
  return crc32_by(way, crc, bytes, n);
}

std::uint32_t adler32_of(std::uint32_t adler, const std::uint8_t* bytes, std::size_t n) {
  static const SumWay way = can_run(SumWay::Avx2)    ? SumWay::Avx2
                            : can_run(SumWay::Ssse3) ? SumWay::Ssse3
                                                     : SumWay::Plain;
  return adler32_by(way, adler, bytes, n);
}

namespace {

// The page's repeats, greedy: at each place the longest repeat found, else
// a literal; the tokens and the frequencies of their symbols. Returns the
// number of tokens.
std::size_t find_repeats(const std::uint8_t* p, std::size_t n, std::size_t row_bytes, Token* tokens,
                         std::uint32_t* lit_freq, std::uint32_t* dist_freq) {
  std::size_t count = 0;
  lit_freq[256] = 1;  // the end of the block
  const std::size_t distances[3] = {1, 4, std::min(row_bytes, kMaxDistance)};
  // The last place each four bytes were seen, for the glyph edges: the
  // same few edge pixels recur along a stroke and from letter to letter,
  // at distances none of the three above reach. Cleared for each piece,
  // so a piece's bytes never depend on the piece before.
  thread_local std::unique_ptr<std::int32_t[]> head = std::make_unique_for_overwrite<std::int32_t[]>(kHashSize);
  std::fill(head.get(), head.get() + kHashSize, -1);

  // The longest repeat at `i`: at one of the three distances, or at the
  // last place its four bytes were seen, which `i` then takes.
  struct Found {
    std::size_t length = 0, distance = 0;
  };
  auto find = [&](std::size_t i) {
    Found best;
    if (n - i < 3) return best;
    const std::size_t limit = std::min(kMaxMatch, n - i);
    const std::uint32_t here =
        n - i >= 4 ? load_u32(p + i)
                   : std::uint32_t(p[i]) | (std::uint32_t(p[i + 1]) << 8) | (std::uint32_t(p[i + 2]) << 16);
    for (const std::size_t d : distances) {
      if (d > i || !same_three(here, load_u32(p + i - d))) continue;
      const std::size_t len = repeat_length(p, i, d, limit);
      if (len > best.length) best = {len, d};
      if (best.length == limit) return best;
    }
    if (n - i >= 4) {
      std::int32_t& slot = head[hash4(here)];
      const std::int32_t seen = slot;
      slot = std::int32_t(i);
      if (seen >= 0) {
        const std::size_t d = i - std::size_t(seen);
        if (d <= kMaxDistance && d != distances[0] && d != distances[1] && d != distances[2] &&
            same_three(here, load_u32(p + seen))) {
          const std::size_t len = repeat_length(p, i, d, limit);
          if (len > best.length) best = {len, d};
        }
      }
    }
    return best;
  };
  auto literal = [&](std::size_t i) {
    tokens[count++] = {p[i], 0};
    ++lit_freq[p[i]];
  };

  // Greedy: the longest repeat found, else a literal. The places inside a
  // short repeat are remembered too; a long one is a run of the canvas,
  // whose places would only push the glyph edges out of the table.
  for (std::size_t i = 0; i < n;) {
    const Found now = find(i);
    if (now.length < 3) {
      literal(i);
      ++i;
      continue;
    }
    tokens[count++] = {std::uint16_t(now.length), std::uint16_t(now.distance)};
    ++lit_freq[257 + kLengthCode[now.length]];
    ++dist_freq[distance_code(now.distance)];
    const std::size_t end = i + now.length;
    if (now.length < kRememberBelow)
      for (std::size_t k = i + 1; k + 4 <= n && k < end; ++k) head[hash4(load_u32(p + k))] = std::int32_t(k);
    i = end;
  }
  return count;
}

struct LengthSymbol {
  std::uint8_t symbol, extra;
};

// Both code lengths as one sequence, runs coded with 16 (repeat the last
// 3-6 times), 17 (3-10 zeros) and 18 (11-138 zeros), and the frequencies of
// those symbols.
std::vector<LengthSymbol> code_length_symbols(const std::uint8_t* all, std::size_t total, std::uint32_t* cl_freq) {
  std::vector<LengthSymbol> seq;
  auto emit = [&](std::uint8_t sym, std::uint8_t extra) {
    seq.push_back({sym, extra});
    ++cl_freq[sym];
  };
  for (std::size_t i = 0; i < total;) {
    const std::uint8_t v = all[i];
    std::size_t run = 1;
    while (i + run < total && all[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const std::size_t r = std::min<std::size_t>(run, 138);
        emit(18, std::uint8_t(r - 11));
        run -= r;
      }
      if (run >= 3) {
        emit(17, std::uint8_t(run - 3));
        run = 0;
      }
    } else {
      emit(v, 0);
      --run;
      while (run >= 3) {
        const std::size_t r = std::min<std::size_t>(run, 6);
        emit(16, std::uint8_t(r - 3));
        run -= r;
      }
    }
    for (; run > 0; --run) emit(v, 0);
  }
  return seq;
}

}  // namespace

void deflate_rows(const std::uint8_t* p, std::size_t n, std::size_t row_bytes, std::string& out, std::uint32_t& adler) {
  // At most one token a byte, in a list kept per thread: no growth and no
  // check of its room inside the loop.
  // Left uncleared, so that only the part a piece uses is ever touched.
  thread_local std::unique_ptr<Token[]> token_list;
  thread_local std::size_t token_room = 0;
  if (token_room < n) {
    token_list = std::make_unique_for_overwrite<Token[]>(n);
    token_room = n;
  }
  Token* const tokens = token_list.get();
  std::uint32_t lit_freq[286] = {}, dist_freq[30] = {};
  const std::size_t count = find_repeats(p, n, row_bytes, tokens, lit_freq, dist_freq);
  adler = adler32_of(adler, p, n);

  std::uint8_t lit_len[286], dist_len[30];
  std::uint16_t lit_code[286], dist_code[30];
  code_lengths(lit_freq, 286, 15, lit_len);
  code_lengths(dist_freq, 30, 15, dist_len);
  canonical_codes(lit_len, 286, lit_code);
  canonical_codes(dist_len, 30, dist_code);
  std::size_t nlit = 286, ndist = 30;
  while (nlit > 257 && lit_len[nlit - 1] == 0) --nlit;
  while (ndist > 1 && dist_len[ndist - 1] == 0) --ndist;

  std::uint8_t all[286 + 30];
  std::memcpy(all, lit_len, nlit);
  std::memcpy(all + nlit, dist_len, ndist);
  std::uint32_t cl_freq[19] = {};
  const std::vector<LengthSymbol> seq = code_length_symbols(all, nlit + ndist, cl_freq);
  std::uint8_t cl_len[19];
  std::uint16_t cl_code[19];
  code_lengths(cl_freq, 19, 7, cl_len);
  canonical_codes(cl_len, 19, cl_code);
  std::size_t ncl = 19;
  while (ncl > 4 && cl_len[kCodeLengthOrder[ncl - 1]] == 0) --ncl;

  // Room for the header (3 + 14 + 19 * 3 bits and at most 316 code-length
  // symbols of 7 + 7), every token (a match at most 15 + 5 + 15 + 13 bits)
  // and the end, with a word to spare.
  thread_local std::unique_ptr<std::uint8_t[]> bits;
  thread_local std::size_t bits_room = 0;
  const std::size_t room = (74 + seq.size() * 14 + count * 48 + 18) / 8 + 16;
  if (bits_room < room) {
    bits = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    bits_room = room;
  }
  BitWriter w(bits.get());
  w.put(0, 1);  // not the last block
  w.put(2, 2);  // dynamic Huffman codes
  w.put(std::uint32_t(nlit - 257), 5);
  w.put(std::uint32_t(ndist - 1), 5);
  w.put(std::uint32_t(ncl - 4), 4);
  for (std::size_t i = 0; i < ncl; ++i) w.put(cl_len[kCodeLengthOrder[i]], 3);
  for (const LengthSymbol& s : seq) {
    w.put(cl_code[s.symbol], cl_len[s.symbol]);
    if (s.symbol == 16) w.put(s.extra, 2);
    else if (s.symbol == 17) w.put(s.extra, 3);
    else if (s.symbol == 18) w.put(s.extra, 7);
  }
  for (std::size_t k = 0; k < count; ++k) {
    const Token t = tokens[k];
    if (t.distance == 0) {
      w.put(lit_code[t.length], lit_len[t.length]);
      continue;
    }
    const std::uint8_t lc = kLengthCode[t.length];
    w.put(lit_code[257 + lc], lit_len[257 + lc]);
    if (kLengthExtra[lc]) w.put(t.length - kLengthBase[lc], kLengthExtra[lc]);
    const std::size_t d = t.distance;
    const std::uint8_t dc = distance_code(d);
    w.put(dist_code[dc], dist_len[dc]);
    if (kDistanceExtra[dc]) w.put(std::uint32_t(d - kDistanceBase[dc]), kDistanceExtra[dc]);
  }
  w.put(lit_code[256], lit_len[256]);
  // An empty stored block brings the piece to a byte boundary.
  w.put(0, 3);
  out.append(reinterpret_cast<const char*>(bits.get()), w.flush());
  out.append("\x00\x00\xff\xff", 4);
}

}  // namespace skav::site::og
