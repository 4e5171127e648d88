/*
 * Draws and encodes the random material of a grant. Randomness comes in through the RandomSource
 * argument, and its failure is passed on before anything is returned. Private keys stay in
 * SecretBytes, and the functions that turn one into text clear the caller's key, so it cannot be
 * used again afterwards.
 */
#include "cap/grant_keys.hpp"

#include <array>

#include "cap/crockford.hpp"

namespace skav::cap::grant_keys {

namespace {

// Moves a text into a wiped buffer, wiping the text.
crypto::SecretBytes into_secret(std::string& text) {
  crypto::SecretBytes out(text);
  crypto::memzero(text.data(), text.size());
  text.clear();
  return out;
}

}  // namespace

Status system_random(std::span<std::uint8_t> out) { return crypto::random_bytes(out); }

Result<std::string> new_grant_id(const RandomSource& random) {
  std::array<std::uint8_t, kGrantIdRandomChars> bytes{};
  if (auto ok = random(bytes); !ok) return tl::unexpected(ok.error());
  std::string id = "g_";
  // 256 is a multiple of 32, so the low 5 bits favour no character; byte 0xE3 picks index 3. The
  // 26 characters carry 130 random bits.
  for (std::uint8_t b : bytes) id += kCrockford[b & 31];
  return id;
}

Result<RecipientKeypair> generate_recipient_keypair(const RandomSource& random) {
  RecipientKeypair pair;
  pair.private_key = crypto::SecretBytes(crypto::x25519_key_size);
  if (auto ok = random(pair.private_key.span()); !ok) return tl::unexpected(ok.error());
  auto pub = crypto::x25519_public_from_secret(pair.private_key);
  if (!pub) return tl::unexpected(pub.error());
  pair.public_key = *pub;
  return pair;
}

std::string recipient_string(const crypto::X25519PublicKey& public_key) {
  return std::string(kRecipientPrefix) + crypto::base64url_encode(crypto::View(public_key), crypto::Padding::Without);
}

crypto::SecretBytes encode_private_key(crypto::SecretBytes& private_key) {
  std::string text = crypto::base64url_encode(private_key, crypto::Padding::Without);
  private_key.clear();
  return into_secret(text);
}

Result<SplitKey> split_private_key(crypto::SecretBytes& private_key, const RandomSource& random) {
  crypto::SecretBytes pad(private_key.size());
  // The key is cleared on failure too, so a caller cannot retry the split with the same buffer.
  if (auto ok = random(pad.span()); !ok) {
    private_key.clear();
    return tl::unexpected(ok.error());
  }
  crypto::SecretBytes masked(private_key.size());
  // Either half alone says nothing about the key, while XOR of the two restores it: key byte 0x5A
  // with pad 0x0F gives 0x55, and 0x55 XOR 0x0F is 0x5A.
  for (std::size_t i = 0; i < masked.size(); ++i) masked.data()[i] = private_key.data()[i] ^ pad.data()[i];
  private_key.clear();
  std::string h1 = crypto::base64url_encode(masked, crypto::Padding::Without);
  std::string h2 = crypto::base64url_encode(pad, crypto::Padding::Without);
  return SplitKey{into_secret(h1), into_secret(h2)};
}

Result<std::string> new_cohort_salt(const RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = random(bytes); !ok) return tl::unexpected(ok.error());
  return crypto::base64url_encode(crypto::View(bytes), crypto::Padding::Without);
}

}  // namespace skav::cap::grant_keys
