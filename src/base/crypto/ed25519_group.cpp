/*
 * Puts libsodium's Ed25519 point and scalar functions behind fixed-size types and Results. Sizes
 * of caller-supplied views are checked before their pointers are handed over, since the C
 * functions take no lengths. The library is initialised on first use: ready() is called directly
 * or through is_valid_point, which scalarmult, add and sub run before they touch the library. Bad
 * input comes back as an error, while a failed initialisation ends the process.
 */
#include "base/crypto/ed25519_group.hpp"

#include <cstdlib>
#include <mutex>

#include <sodium.h>

namespace skav::crypto::ed25519_group {

namespace {

// sodium_init returns 1 when the library was already set up, so only a negative result aborts.
// Concurrent first callers wait in call_once until it is done.
void ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

Error bad_point() { return Error("not a valid Ed25519 group element"); }

}  // namespace

// The library reads and writes these sizes unasked, so a mismatch must stop the build.
static_assert(crypto_core_ed25519_BYTES == kPointSize);
static_assert(crypto_core_ed25519_SCALARBYTES == kScalarSize);
static_assert(crypto_core_ed25519_UNIFORMBYTES == 32);
static_assert(crypto_core_ed25519_NONREDUCEDSCALARBYTES == 64);

bool is_valid_point(View point) {
  if (point.size() != kPointSize) return false;
  ready();
  return crypto_core_ed25519_is_valid_point(point.data()) == 1;
}

Point from_uniform(const Digest32& uniform) {
  ready();
  Point p{};
  // Cannot fail for any 32 bytes.
  if (crypto_core_ed25519_from_uniform(p.data(), uniform.data()) != 0) std::abort();
  return p;
}

SecretBytes scalar_random() {
  ready();
  SecretBytes s(kScalarSize);
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

SecretBytes scalar_reduce(const Digest64& wide) {
  ready();
  SecretBytes s(kScalarSize);
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  return s;
}

Result<Point> scalarmult_base(View scalar) {
  if (scalar.size() != kScalarSize) return fail("an Ed25519 scalar is 32 bytes");
  ready();
  Point p{};
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), scalar.data()) != 0) {
    return fail("scalar multiplication gave the identity");
  }
  return p;
}

Result<Point> scalarmult(View scalar, View point) {
  if (scalar.size() != kScalarSize) return fail("an Ed25519 scalar is 32 bytes");
  if (!is_valid_point(point)) return fail(bad_point());
  Point p{};
  if (crypto_scalarmult_ed25519_noclamp(p.data(), scalar.data(), point.data()) != 0) {
    return fail("scalar multiplication gave the identity");
  }
  return p;
}

Result<Point> add(View p, View q) {
  if (!is_valid_point(p) || !is_valid_point(q)) return fail(bad_point());
  Point r{};
  if (crypto_core_ed25519_add(r.data(), p.data(), q.data()) != 0) return fail(bad_point());
  return r;
}

// p - p succeeds and gives the identity's encoding, which is_valid_point then refuses as an
// operand.
Result<Point> sub(View p, View q) {
  if (!is_valid_point(p) || !is_valid_point(q)) return fail(bad_point());
  Point r{};
  if (crypto_core_ed25519_sub(r.data(), p.data(), q.data()) != 0) return fail(bad_point());
  return r;
}

}  // namespace skav::crypto::ed25519_group
