/*
 * Builds a path-cap by checking the width, expanding the secret with HKDF and encoding the leading
 * bytes as text; a failure comes back as a DerivationError that can word its own message.
 */
#include "cap/derivation.hpp"

#include <fmt/format.h>

#include "cap/crockford.hpp"

namespace skav::cap::derivation {

namespace {
constexpr std::size_t kHkdfMaxLength = 255 * 32;
}

std::string DerivationError::display() const {
  switch (kind) {
    case Kind::PathCapWidth:
      return fmt::format("path-cap width {} bits out of range; must be a multiple of 8 in [{}, {}]", value,
                         kMinPathCapBits, kMaxPathCapBits);
    case Kind::ExpandTooLong: return fmt::format("HKDF expand length {} exceeds 255 * 32", value);
  }
  return {};
}

tl::expected<std::string, DerivationError> derive_path_cap(crypto::View secret, std::string_view salt,
                                                           std::string_view cohort, std::string_view slug,
                                                           std::uint32_t bits) {
  if (bits < kMinPathCapBits || bits > kMaxPathCapBits || bits % 8 != 0) {
    return tl::unexpected(DerivationError{DerivationError::Kind::PathCapWidth, bits});
  }
  std::string info;
  info.reserve(kPathCapInfoPrefix.size() + cohort.size() + 1 + slug.size());
  // The "/" keeps cohort "ab" with slug "c" apart from cohort "a" with slug "bc". Any change to
  // these bytes changes the path-caps derived from them.
  info.append(kPathCapInfoPrefix).append(cohort).append("/").append(slug);
  constexpr std::size_t kLength = 32;
  static_assert(kLength <= kHkdfMaxLength);
  auto okm = crypto::hkdf_sha256(secret, crypto::View(salt), crypto::View(info), kLength);
  // Only a length above the HKDF limit can fail, and 32 bytes is below it.
  if (!okm) return tl::unexpected(DerivationError{DerivationError::Kind::ExpandTooLong, kLength});
  // The width check keeps this inside the 32 bytes, at 128 / 8 = 16 at most. With 64 bits, 8 bytes
  // give 13 characters, the last carrying 4 bits.
  return crockford_encode(std::span<const std::uint8_t>(okm->data(), bits / 8));
}

}  // namespace skav::cap::derivation
