/*
 * Appends each part to one string, so that the signature covers exactly the encoded header, the
 * dot and the encoded payload.
 */
#include "user/jws.hpp"

namespace skav::user::jws {

std::string sign(const crypto::Ed25519Keypair& key, std::string_view payload_json) {
  std::string token = crypto::base64url_encode(header_json);
  token += '.';
  token += crypto::base64url_encode(payload_json);
  const auto sig = crypto::ed25519_sign(key, token);
  token += '.';
  token += crypto::base64url_encode(sig);
  return token;
}

}  // namespace skav::user::jws
