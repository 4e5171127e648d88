// The cap secret and the vault-signing key. The cap secret is 48 bytes:
// a version byte (1), 32 random bytes (the secret every path-cap is
// derived from) and a 15-byte checksum that catches damaged pastes (it is
// no protection: whoever holds the first 33 bytes can compute it). Its
// text is 64 characters of standard base64. The vault-signing key is an
// Ed25519 pair; its secret half travels as 44 characters of standard
// base64, its public half as "ed25519:" + base64url in recipients.toml.
//
// Every buffer here that holds a secret, raw or as text, is wiped when
// it is released.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"

namespace skav::cap::genkey {

inline constexpr std::uint8_t kSecretVersion = 1;
inline constexpr std::size_t kSecretRandomBytes = 32;
inline constexpr std::size_t kSecretChecksumBytes = 15;
inline constexpr std::size_t kSecretBytes = 1 + kSecretRandomBytes + kSecretChecksumBytes;
// The HMAC key of the checksum. Changing it makes every secret already
// handed out fail its check.
inline constexpr std::string_view kChecksumLabel = "skav cap-secret checksum v1";
static_assert(kChecksumLabel.size() == 27);

inline constexpr std::string_view kSecretEnv = "SKAV_CAP_SECRET";
inline constexpr std::string_view kSigningKeyEnv = "SKAV_CAP_SIGNING_KEY";
inline constexpr std::string_view kSecretLayout = "1-byte version || 32-byte random || 15-byte checksum";

using Checksum = std::array<std::uint8_t, kSecretChecksumBytes>;

struct CapSecret {
  std::uint8_t version = kSecretVersion;
  crypto::SecretBytes random;  // 32 bytes
  Checksum checksum{};
};

struct CapSecretError {
  enum class Kind { Base64, Length, Version, Checksum };
  explicit CapSecretError(Kind k, std::string d = {}, std::uint64_t g = 0) : kind(k), detail(std::move(d)), got(g) {}
  Kind kind;
  std::string detail;  // Base64: the decoder's description
  std::uint64_t got;   // Length: decoded length; Version: the first byte
  std::string display() const;
  // A secret the operator handed in that is not one.
  Error to_error() const { return Error(display()).with_kind(ErrorKind::Usage); }
};

// Fields in the order they are printed; the texts and raw bytes are wiped
// when the key set goes away.
struct CapKeys {
  crypto::SecretBytes secret;        // the cap secret's text
  crypto::SecretBytes signing_key;   // the Ed25519 secret key's text
  std::string public_key;            // standard base64 with padding
  crypto::SecretBytes secret_bytes;  // the 48 raw bytes
  crypto::Ed25519PublicKey public_key_bytes{};
};

// A fresh secret and signing key from the system's random source.
Result<CapKeys> generate();

// The first 15 bytes of HMAC-SHA256(label, version || random).
Checksum secret_checksum(std::uint8_t version, crypto::View random);

// Trims Unicode white space at both ends, then: standard base64 with
// padding, 48 bytes, version 1, a matching checksum, in that order.
tl::expected<CapSecret, CapSecretError> parse_cap_secret(std::string_view text);

// SKAV_CAP_SECRET read and checked; `unset_message` when it is missing or
// not text, "SKAV_CAP_SECRET is invalid" over the check's error when it is
// rejected.
Result<CapSecret> secret_from_env(std::string_view unset_message);

// "ed25519:" + base64url without padding (51 characters).
std::string signing_pubkey_string(const crypto::Ed25519PublicKey& public_key);

// The text form of `cap genkey`, ending in a line feed. It holds the
// secrets: the caller wipes it once written.
crypto::SecretBytes render_text(const CapKeys& keys);
// The JSON form; its secret strings are wiped with wipe_strings.
json::Value render_json(const CapKeys& keys);

// Overwrites every string inside the value with zeros.
void wipe_strings(json::Value& v);
// Overwrites the bytes of a string with zeros and empties it.
void wipe(std::string& s);

}  // namespace skav::cap::genkey
