/*
 * Keeps the C library's hasher, by placement new, inside the object's own byte buffer, so a Hasher
 * needs no heap allocation; update feeds that state and finalize reads a digest out of it.
 */
#include "merkle/blake3.hpp"

#include <new>

#include "blake3.h"

namespace skav::merkle {

namespace {
blake3_hasher* state(unsigned char* p) { return std::launder(reinterpret_cast<blake3_hasher*>(p)); }
const blake3_hasher* state(const unsigned char* p) { return std::launder(reinterpret_cast<const blake3_hasher*>(p)); }
}  // namespace

Hasher::Hasher() {
  static_assert(sizeof(blake3_hasher) <= sizeof(state_));
  static_assert(alignof(blake3_hasher) <= 16);
  blake3_hasher_init(new (state_) blake3_hasher);
}

Hasher& Hasher::update(const void* data, std::size_t len) {
  // An empty view may hold a null pointer, so zero lengths stop here.
  if (len != 0) blake3_hasher_update(state(state_), data, len);
  return *this;
}

types::Hash32 Hasher::finalize() const {
  types::Hash32 out;
  blake3_hasher_finalize(state(state_), out.bytes.data(), out.bytes.size());
  return out;
}

types::Hash32 blake3(std::string_view data) { return Hasher().update(data).finalize(); }

}  // namespace skav::merkle
