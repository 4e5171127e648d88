// The random material of a grant: grant ids, reader key pairs and their
// texts, split keys and cohort salts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::cap::grant_keys {

// Fills its buffer with fresh random bytes; the system's source unless a
// test hands in another.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;
Status system_random(std::span<std::uint8_t> out);

inline constexpr std::string_view kRecipientPrefix = "age-recipient-v1:";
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

}  // namespace skav::cap::grant_keys
