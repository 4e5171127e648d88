#pragma once
// The binary forms of our own cache files: LEB128 varints, fixed
// little-endian words, length-prefixed strings. A reader never reads past
// its bytes: the first short or malformed read marks it failed, and every
// later read returns zero or nothing, so a decoder checks ok() once per
// record instead of after every field.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace skav::bytes {

// FNV-1a over 64 bits, fed in pieces: a checksum for our own cache files
// against damage, not against anyone who means harm.
struct Fnv1a {
  std::uint64_t value = 0xcbf29ce484222325ull;
  void add(std::string_view s) {
    for (unsigned char c : s) value = (value ^ c) * 0x100000001b3ull;
  }
};

// Four independent multiply-mix lanes over 8-byte words: guards against
// damage, not against forgery. `seed` chains a checksum of other bytes.
// Fed in pieces whose total length is known from the start, so that bytes
// written piece by piece need not be held together to be summed.
class Checksum {
 public:
  Checksum(std::uint64_t total, std::uint64_t seed = 0)
      : h_{total ^ seed, 0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull} {}
  void add(std::string_view b) {
    const char* p = b.data();
    std::size_t n = b.size();
    if (held_ > 0) {
      const std::size_t take = std::min(n, sizeof carry_ - held_);
      std::memcpy(carry_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ < sizeof carry_) return;
      block(carry_);
      held_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) block(p);
    std::memcpy(carry_, p, n);
    held_ = n;
  }
  std::uint64_t value() const {
    std::uint64_t h[4] = {h_[0], h_[1], h_[2], h_[3]};
    const char* p = carry_;
    std::size_t n = held_;
    for (int k = 0; n >= 8; ++k, p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h[k] = (h[k] ^ w) * kMul;
      h[k] ^= h[k] >> 29;
    }
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < n; ++i) tail = (tail << 8) | static_cast<unsigned char>(p[i]);
    std::uint64_t out = (h[0] ^ tail) * kMul;
    for (int k = 1; k < 4; ++k) out = (out ^ h[k] ^ (out >> 31)) * kMul;
    return out ^ (out >> 32);
  }

 private:
  static constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  void block(const char* p) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * k, 8);
      h_[k] = (h_[k] ^ w) * kMul;
      h_[k] ^= h_[k] >> 29;
    }
  }
  std::uint64_t h_[4];
  char carry_[32];
  std::size_t held_ = 0;
};

inline std::uint64_t checksum(std::string_view b, std::uint64_t seed = 0) {
  Checksum sum(b.size(), seed);
  sum.add(b);
  return sum.value();
}

class Writer {
 public:
  std::string out;

  void byte(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  void u64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 8);
  }
  // A fixed 4-byte word (u32 is a varint's name on the reading side).
  void word32(std::uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 4);
  }
  void raw(std::string_view s) { out.append(s); }
  void string(std::string_view s) {
    varint(s.size());
    out.append(s);
  }
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == b_.size(); }
  std::size_t remaining() const { return b_.size() - pos_; }
  std::size_t position() const { return pos_; }

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return bad();
      auto byte = static_cast<std::uint8_t>(b_[pos_++]);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return bad();
  }
  // A varint that must fit 32 bits.
  std::uint32_t u32() {
    std::uint64_t v = varint();
    if (v > std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(bad());
    return static_cast<std::uint32_t>(v);
  }
  std::uint64_t u64() {
    std::string_view b = bytes(8);
    if (b.size() != 8) return 0;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return v;
  }
  std::uint32_t word32() {
    std::string_view b = bytes(4);
    if (b.size() != 4) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return v;
  }
  std::uint8_t byte() {
    if (pos_ >= b_.size()) return static_cast<std::uint8_t>(bad());
    return static_cast<std::uint8_t>(b_[pos_++]);
  }
  std::string_view bytes(std::uint64_t n) {
    if (n > remaining()) {
      bad();
      return {};
    }
    std::string_view s = b_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  // A length-prefixed string.
  std::string_view string() { return bytes(varint()); }
  void fail() { bad(); }

 private:
  std::uint64_t bad() {
    ok_ = false;
    pos_ = b_.size();
    return 0;
  }
  std::string_view b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace skav::bytes
