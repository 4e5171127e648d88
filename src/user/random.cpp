/*
 * Wraps the crypto layer's random source and comparison, turning a failed read into a fault.
 */
#include "user/random.hpp"

#include "base/crypto/crypto.hpp"
#include "base/output.hpp"

namespace skav::user {

void random_bytes(std::span<std::uint8_t> out) {
  if (!crypto::random_bytes(out)) internal_fault("getrandom failed");
}

std::string random_hex(std::size_t n) {
  crypto::Bytes bytes(n);
  // Does not return on failure, so unfilled bytes are never encoded.
  random_bytes(bytes);
  return crypto::hex_encode(bytes);
}

bool constant_time_eq(std::string_view a, std::string_view b) { return crypto::constant_time_eq(a, b); }

}  // namespace skav::user
