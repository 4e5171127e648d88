#pragma once
// Recovery phrases and the keys derived from them: the BIP-39 seed, then
// SLIP-0010 for Ed25519 at m/44'/index'/0' (0 the recovery key, 1 the
// server key, 2 the SSH key); the text form of a public key; the check of a
// signed recovery challenge; the OpenSSH export of a key.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::user::recovery {

using Keypair = crypto::Ed25519Keypair;

inline constexpr std::uint32_t recovery_index = 0;
inline constexpr std::uint32_t server_index = 1;
inline constexpr std::uint32_t ssh_index = 2;

struct GeneratedPhrase {
  crypto::SecretBytes phrase;  // 12 words, single spaces
  std::string public_key;      // its recovery key, unpadded base64url
};
Result<GeneratedPhrase> generate_recovery_phrase();

// "invalid BIP39 mnemonic: <reason>" for a phrase that does not check.
Result<Keypair> derive_keypair(std::string_view phrase, std::uint32_t index);
Result<Keypair> derive_recovery_keypair(std::string_view phrase);
Result<Keypair> derive_server_keypair(std::string_view phrase);
Result<Keypair> derive_ssh_keypair(std::string_view phrase);

// One SLIP-0010 node: a key and its chain code, 32 bytes each.
struct Node {
  crypto::SecretBytes key;
  crypto::SecretBytes chain_code;
};
// The Ed25519 master node of a seed.
Node slip10_master(crypto::View seed);
// The hardened child; `index` carries the hardened bit (it is set here
// when missing, Ed25519 having no other kind).
Node slip10_derive_hardened(crypto::View parent_key, crypto::View parent_chain_code, std::uint32_t index);

// A public key as the profile stores it: 43 characters of base64url.
std::string public_key_text(const crypto::Ed25519PublicKey& key);
// The 32 bytes of a public key text, or "invalid base64url pubkey: ...",
// "invalid pubkey length: expected 32, got N", "invalid ed25519 public
// key: ..." (a point that is not canonical, not on the curve or of small
// order).
Result<crypto::Ed25519PublicKey> parse_public_key_text(std::string_view text);

// Strict verification under a key given as text: the errors of
// parse_public_key_text, else whether the signature holds. The key's point
// is examined in full only when the signature fails (to name the fault),
// so an honest signature costs one verification.
Result<bool> verify_under_key_text(std::string_view public_key, crypto::View message, crypto::View signature);

// Whether `signature` signs `message` under the key text (strictly); an
// error only for a bad key text; false for a signature not 64 bytes long.
Result<bool> verify_challenge_signature(std::string_view public_key, crypto::View message, crypto::View signature);

// The unencrypted "openssh-key-v1" private-key file of the pair, comment
// "skav-collab", byte-identical for the same key.
crypto::SecretBytes openssh_private_key(crypto::View secret, crypto::View public_key);
// "ssh-ed25519 <base64> skav-collab\n".
std::string openssh_public_line(crypto::View public_key);

}  // namespace skav::user::recovery
