// Path-caps: the short text in a capability URL's path, derived from the
// cap secret, the cohort's salt, the cohort id and the page's slug, so
// that nobody without the secret can guess one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::cap::derivation {

inline constexpr std::uint32_t kMinPathCapBits = 48;
inline constexpr std::uint32_t kMaxPathCapBits = 128;
// The width both callers use: 13 characters.
inline constexpr std::uint32_t kPathCapBits = 64;
// The first bytes of the HKDF info; the cohort, "/" and the slug follow.
inline constexpr std::string_view kPathCapInfoPrefix = "skav/path-cap/v1/";

struct DerivationError {
  enum class Kind { PathCapWidth, ExpandTooLong };
  Kind kind;
  std::uint64_t value = 0;  // the bits asked for, or the expansion length
  std::string display() const;
  // The widths come from this program, not from the request.
  Error to_error() const { return Error(display()); }
};

// HKDF-SHA256 (salt = the salt's bytes as stored, IKM = the 32 secret
// bytes, info = prefix + cohort + "/" + slug) to 32 bytes; the first
// bits / 8 of them in Crockford base 32. `bits` is a multiple of 8 in
// [48, 128].
tl::expected<std::string, DerivationError> derive_path_cap(crypto::View secret, std::string_view salt,
                                                           std::string_view cohort, std::string_view slug,
                                                           std::uint32_t bits);

}  // namespace skav::cap::derivation
