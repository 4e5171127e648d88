// What issuing a grant makes: grant ids, reader key pairs and their
// texts, split keys, cohort salts, expiry durations, time stamps and the
// site URL the capability URL is built on.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::cap::invite {

// Fills its buffer with fresh random bytes; the system's source unless a
// test hands in another.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;
Status system_random(std::span<std::uint8_t> out);

inline constexpr std::string_view kRecipientPrefix = "age-recipient-v1:";
inline constexpr std::uint64_t kDefaultExpirySeconds = 259200;  // 72 hours
inline constexpr std::uint64_t kMinExpirySeconds = 60;
inline constexpr std::uint64_t kMaxExpirySeconds = 7776000;  // 90 days
inline constexpr std::size_t kGrantIdRandomChars = 26;

// "g_" and 26 Crockford characters, each the low 5 bits of one random byte.
Result<std::string> new_grant_id(const RandomSource& random = system_random);

struct RecipientKeypair {
  crypto::SecretBytes private_key;  // 32 bytes, wiped on release
  crypto::X25519PublicKey public_key{};
};
// 32 random bytes and their X25519 public key (the scalar clamped).
Result<RecipientKeypair> generate_recipient_keypair(const RandomSource& random = system_random);

// "age-recipient-v1:" + base64url of the public key: 60 characters.
std::string recipient_string(const crypto::X25519PublicKey& public_key);

// The private key as base64url without padding (the "#k=" fragment); the
// key handed in is wiped.
crypto::SecretBytes encode_private_key(crypto::SecretBytes& private_key);

struct SplitKey {
  crypto::SecretBytes half1;  // base64url(key XOR pad): the "#k1=" fragment
  crypto::SecretBytes half2;  // base64url(pad): for the second channel
};
// The key handed in is wiped.
Result<SplitKey> split_private_key(crypto::SecretBytes& private_key, const RandomSource& random = system_random);

// 32 random bytes as base64url without padding: 43 characters.
Result<std::string> new_cohort_salt(const RandomSource& random = system_random);

struct DurationError {
  enum class Kind { Invalid, BelowMinimum, AboveMaximum };
  DurationError(Kind k, std::string t, std::string r = {}) : kind(k), text(std::move(t)), reason(std::move(r)) {}
  Kind kind;
  std::string text;    // the option's value as typed
  std::string reason;  // Invalid
  std::string display() const;
  // The option's value is not a lifetime this mode takes.
  Error to_error() const { return Error(display()).with_kind(ErrorKind::Usage); }
};
// "72h", "7d", "30m", "90s", or a bare number of hours; 60 seconds to 90
// days.
tl::expected<std::uint64_t, DurationError> parse_expiry_duration(std::string_view text);

// Whole seconds since 1970; a clock before it is an internal failure.
Result<std::int64_t> unix_now();

// "2026-12-14T10:36:59Z".
std::string format_utc_timestamp(std::int64_t unix_seconds);

struct SiteUrl {
  std::string scheme;
  std::string host;
};
// `--site-url` / SKAV_CAP_SITE_URL as invite reads it: trimmed, trailing
// slashes removed, split at the first "://". Fails with the message to
// show.
Result<SiteUrl> parse_site_url(std::string_view value);
// SKAV_CAP_SITE_URL as `finalise --rotate-grant` reads it: split at the
// first "://" as it stands. Empty optional on a value of the wrong form.
std::optional<SiteUrl> split_site_url(std::string_view value);

// Letters, digits and "-._~" kept; every other byte as %XX.
std::string percent_encode(std::string_view s);

}  // namespace skav::cap::invite
