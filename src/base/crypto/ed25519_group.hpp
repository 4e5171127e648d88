#pragma once
// The Ed25519 group itself, for protocols built on points and scalars
// (password-authenticated key exchange) rather than on signatures. Points
// travel in their 32-byte compressed encoding, scalars as 32 little-endian
// bytes below the group order. libsodium does the work; its header stays in
// the .cpp. Every operation that takes a point refuses one that is not a
// canonical encoding of a point of the main subgroup, or is of small order.
#include <array>
#include <cstdint>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::crypto::ed25519_group {

inline constexpr std::size_t kPointSize = 32;
inline constexpr std::size_t kScalarSize = 32;
using Point = std::array<std::uint8_t, kPointSize>;

// Whether 32 bytes encode a point the operations below accept.
bool is_valid_point(View point);

// The point of 32 uniformly distributed bytes (Elligator 2 and cofactor
// clearing), for a generator nobody knows the logarithm of.
Point from_uniform(const Digest32& uniform);

// A uniformly random non-zero scalar.
SecretBytes scalar_random();
// 64 bytes read as a little-endian number, reduced modulo the group order.
SecretBytes scalar_reduce(const Digest64& wide);

// scalar * base point and scalar * point, without clamping the scalar.
// Refused: a scalar that is not 32 bytes, an invalid point, and a result
// that is the identity (a zero scalar, or a point of small order).
Result<Point> scalarmult_base(View scalar);
Result<Point> scalarmult(View scalar, View point);

// p + q and p - q; refused when either is not a valid point.
Result<Point> add(View p, View q);
Result<Point> sub(View p, View q);

}  // namespace skav::crypto::ed25519_group
