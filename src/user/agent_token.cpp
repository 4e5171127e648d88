/*
 * Mints and checks agent tokens. mint derives the key and hands over to mint_with, which signs the
 * output of signed_message and packs id, generation and signature into fixed places. On the way
 * back, a caller uses decode_user_id to learn whose recovery key to load, then calls verify with
 * it. Until verify succeeds, the id is only a claim.
 */
#include "user/agent_token.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "user/recovery.hpp"

namespace skav::user::agent_token {

namespace {

// Signed in front of the id but not carried in the token. Changing it makes every token minted
// before fail its signature check.
constexpr std::string_view kTag = "skav-agent-v1:";
static_assert(kTag.size() == 14);

// The id field: UTF-8 up to 64 bytes, zero bytes at its end dropped.
Result<std::string> id_of(const crypto::Bytes& raw) {
  std::string field(reinterpret_cast<const char*>(raw.data()), id_bytes);
  if (!text::is_valid_utf8(field))
    return fail(ErrorKind::Refused, fmt::format("invalid UTF-8 in user_id: invalid utf-8 sequence at byte {}",
                                                text::first_invalid_utf8(field)));
  while (!field.empty() && field.back() == '\0') field.pop_back();
  // A field of nothing but zero bytes ends up here.
  if (field.empty()) return fail(ErrorKind::Refused, "empty user_id in token");
  return field;
}

Result<crypto::Bytes> decode(std::string_view token) {
  auto raw = crypto::base64url_decode(token);
  if (!raw) return fail(ErrorKind::Refused, "invalid base64url token: " + raw.error().message());
  return raw;
}

}  // namespace

// The id goes in without padding: "ana" with generation 2 gives 14 + 3 + 1 = 18 bytes, the last
// being 2. The tag's fixed length and the single closing byte leave no doubt where the id ends.
crypto::Bytes signed_message(std::string_view user_id, std::uint8_t generation) {
  crypto::Bytes m(kTag.size() + user_id.size() + 1);
  std::memcpy(m.data(), kTag.data(), kTag.size());
  if (!user_id.empty()) std::memcpy(m.data() + kTag.size(), user_id.data(), user_id.size());
  m.back() = generation;
  return m;
}

Result<std::string> mint(std::string_view phrase, std::string_view user_id, std::uint8_t generation) {
  if (user_id.size() > id_bytes)
    return fail(ErrorKind::Usage, "user id longer than 64 bytes cannot be carried in an agent token");
  auto key = recovery::derive_recovery_keypair(phrase);
  if (!key) return fail(std::move(key.error()));
  return mint_with(*key, user_id, generation);
}

Result<std::string> mint_with(const crypto::Ed25519Keypair& key, std::string_view user_id, std::uint8_t generation) {
  // Checked here as well because callers can come in without mint; a longer id would run over the
  // generation byte.
  if (user_id.size() > id_bytes)
    return fail(ErrorKind::Usage, "user id longer than 64 bytes cannot be carried in an agent token");
  const auto sig = crypto::ed25519_sign(key, signed_message(user_id, generation));
  // Zero-filled, which supplies the padding after a short id. The generation sits at byte 64 and
  // the signature at 65 to 128.
  crypto::Bytes raw(token_bytes, 0);
  std::copy(user_id.begin(), user_id.end(), raw.begin());
  raw[id_bytes] = generation;
  std::copy(sig.begin(), sig.end(), raw.begin() + id_bytes + 1);
  return crypto::base64url_encode(raw);
}

Result<std::string> decode_user_id(std::string_view token) {
  auto raw = decode(token);
  if (!raw) return fail(std::move(raw.error()));
  // Must come before id_of, which reads 64 bytes without checking the size.
  if (raw->size() != token_bytes) return fail(ErrorKind::Refused, "invalid token length");
  return id_of(*raw);
}

Result<Verified> verify(std::string_view token, std::string_view recovery_pubkey, std::uint8_t expected_generation) {
  auto raw = decode(token);
  if (!raw) return fail(std::move(raw.error()));
  if (raw->size() != token_bytes)
    return fail(ErrorKind::Refused, fmt::format("invalid token length: expected {}, got {}", token_bytes, raw->size()));
  const std::uint8_t generation = (*raw)[id_bytes];
  auto id = id_of(*raw);
  if (!id) return fail(std::move(id.error()));
  // A token stops working once the caller expects another generation. Editing the byte to match
  // does not help, since the signature covers it.
  if (generation != expected_generation)
    return fail(ErrorKind::Refused,
                fmt::format("token generation mismatch: token has {}, expected {}", generation, expected_generation));
  const crypto::View sig(raw->data() + id_bytes + 1, crypto::ed25519_signature_size);
  auto ok = recovery::verify_under_key_text(recovery_pubkey, signed_message(*id, generation), sig);
  if (!ok) return fail(std::move(ok.error()).with_kind(ErrorKind::Refused));
  if (!*ok) return fail(ErrorKind::Refused, "invalid token signature");
  return Verified{std::move(*id), generation};
}

}  // namespace skav::user::agent_token
