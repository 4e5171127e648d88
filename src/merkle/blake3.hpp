// An incremental BLAKE3 hasher producing 32-byte digests. The C library
// underneath picks the widest vector extension of the processor once, at
// run time; the digests are the same on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/page.hpp"

namespace skav::merkle {

class Hasher {
 public:
  Hasher();
  Hasher& update(const void* data, std::size_t len);
  Hasher& update(std::string_view s) { return update(s.data(), s.size()); }
  Hasher& update(const types::Hash32& h) { return update(h.bytes.data(), h.bytes.size()); }
  Hasher& update_byte(std::uint8_t b) { return update(&b, 1); }
  // A number in its native bytes; a piece with its length before it, so
  // that no two lists of pieces hash alike (cache keys are made this way).
  Hasher& update_number(std::uint64_t n) { return update(&n, sizeof n); }
  Hasher& update_piece(std::string_view s) { return update_number(s.size()).update(s); }
  types::Hash32 finalize() const;

 private:
  // Room for the C library's hasher state, checked against its size.
  alignas(16) unsigned char state_[1920];
};

// The digest of one byte string.
types::Hash32 blake3(std::string_view data);

}  // namespace skav::merkle
