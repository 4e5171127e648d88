#include "user/recovery.hpp"

#include <fmt/format.h>

#include "base/output.hpp"
#include "user/bip39.hpp"
#include "user/random.hpp"

namespace skav::user::recovery {

namespace {

constexpr std::uint32_t kHardened = 0x80000000u;
constexpr std::string_view kComment = "skav-collab";

Node split(const crypto::Digest64& i) {
  Node n{crypto::SecretBytes(i.data(), 32), crypto::SecretBytes(i.data() + 32, 32)};
  return n;
}

// SSH wire strings: a 32-bit big-endian length, then the bytes.
void put_u32(crypto::SecretBytes& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.append(b, 4);
}
void put_string(crypto::SecretBytes& out, crypto::View bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes.data(), bytes.size());
}

crypto::SecretBytes public_blob(crypto::View public_key) {
  crypto::SecretBytes blob;
  put_string(blob, "ssh-ed25519");
  put_string(blob, public_key);
  return blob;
}

}  // namespace

Node slip10_master(crypto::View seed) {
  auto i = crypto::hmac_sha512("ed25519 seed", seed);
  Node n = split(i);
  crypto::memzero(i.data(), i.size());
  return n;
}

Node slip10_derive_hardened(crypto::View parent_key, crypto::View parent_chain_code, std::uint32_t index) {
  index |= kHardened;
  crypto::SecretBytes data;
  const std::uint8_t zero = 0;
  data.append(&zero, 1);
  data.append(parent_key.data(), parent_key.size());
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                              static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
  data.append(be, 4);
  auto i = crypto::hmac_sha512(parent_chain_code, data);
  Node n = split(i);
  crypto::memzero(i.data(), i.size());
  return n;
}

Result<Keypair> derive_keypair(std::string_view phrase, std::uint32_t index) {
  auto checked = bip39::check(phrase);
  if (!checked) return fail(ErrorKind::Usage, "invalid BIP39 mnemonic: " + checked.error().message());
  const crypto::SecretBytes seed = bip39::seed(*checked);
  Node node = slip10_master(seed);
  for (std::uint32_t step : {44u, index, 0u}) node = slip10_derive_hardened(node.key, node.chain_code, step);
  return crypto::ed25519_from_seed(node.key);
}

Result<Keypair> derive_recovery_keypair(std::string_view phrase) { return derive_keypair(phrase, recovery_index); }
Result<Keypair> derive_server_keypair(std::string_view phrase) { return derive_keypair(phrase, server_index); }
Result<Keypair> derive_ssh_keypair(std::string_view phrase) { return derive_keypair(phrase, ssh_index); }

Result<GeneratedPhrase> generate_recovery_phrase() {
  crypto::SecretBytes entropy(16);
  random_bytes(entropy.span());
  auto phrase = bip39::phrase_of(entropy);
  if (!phrase) return fail(phrase.error().context("BIP39 generation failed: " + phrase.error().message()));
  auto key = derive_recovery_keypair(phrase->text());
  if (!key) return fail(std::move(key.error()));
  return GeneratedPhrase{std::move(*phrase), public_key_text(key->public_key)};
}

std::string public_key_text(const crypto::Ed25519PublicKey& key) { return crypto::base64url_encode(key); }

namespace {

// The encoding and length checks of a key text, without the point's.
Result<crypto::Ed25519PublicKey> decode_key_text(std::string_view text) {
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) return fail(ErrorKind::Invalid, "invalid base64url pubkey: " + bytes.error().message());
  if (bytes->size() != 32)
    return fail(ErrorKind::Invalid, fmt::format("invalid pubkey length: expected 32, got {}", bytes->size()));
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Error bad_point() {
  return Error::problem(ErrorKind::Invalid, "invalid ed25519 public key: not a canonical point of the main subgroup");
}

}  // namespace

Result<crypto::Ed25519PublicKey> parse_public_key_text(std::string_view text) {
  auto key = decode_key_text(text);
  if (key && !crypto::ed25519_is_valid_public_key(*key)) return fail(bad_point());
  return key;
}

Result<bool> verify_under_key_text(std::string_view public_key, crypto::View message, crypto::View signature) {
  auto key = decode_key_text(public_key);
  if (!key) return fail(std::move(key.error()));
  if (crypto::ed25519_verify(*key, message, signature)) return true;
  if (!crypto::ed25519_is_valid_public_key(*key)) return fail(bad_point());
  return false;
}

Result<bool> verify_challenge_signature(std::string_view public_key, crypto::View message, crypto::View signature) {
  if (signature.size() != crypto::ed25519_signature_size) {
    auto key = parse_public_key_text(public_key);
    if (!key) return fail(std::move(key.error()));
    return false;
  }
  return verify_under_key_text(public_key, message, signature);
}

crypto::SecretBytes openssh_private_key(crypto::View secret, crypto::View public_key) {
  crypto::SecretBytes priv;
  put_u32(priv, 0);
  put_u32(priv, 0);
  put_string(priv, "ssh-ed25519");
  put_string(priv, public_key);
  crypto::SecretBytes both(secret.data(), secret.size());
  both.append(public_key.data(), public_key.size());
  put_string(priv, both);
  put_string(priv, kComment);
  for (std::uint8_t pad = 1; priv.size() % 8 != 0; ++pad) priv.append(&pad, 1);

  crypto::SecretBytes whole;
  whole.append("openssh-key-v1");
  const std::uint8_t zero = 0;
  whole.append(&zero, 1);
  put_string(whole, "none");
  put_string(whole, "none");
  put_string(whole, "");
  put_u32(whole, 1);
  put_string(whole, public_blob(public_key));
  put_string(whole, priv);

  std::string b64 = crypto::base64_encode(whole);
  crypto::SecretBytes text;
  text.append("-----BEGIN OPENSSH PRIVATE KEY-----\n");
  for (std::size_t at = 0; at < b64.size(); at += 70) {
    text.append(std::string_view(b64).substr(at, 70));
    text.append("\n");
  }
  text.append("-----END OPENSSH PRIVATE KEY-----\n");
  crypto::memzero(b64.data(), b64.size());
  return text;
}

std::string openssh_public_line(crypto::View public_key) {
  return fmt::format("ssh-ed25519 {} {}\n", crypto::base64_encode(public_blob(public_key)), kComment);
}

}  // namespace skav::user::recovery
