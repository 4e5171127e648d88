#pragma once
// The compact EdDSA JSON Web Signature both invitation and delegated
// tokens use: base64url(header) "." base64url(payload) "." base64url(sig),
// with one fixed header text.
#include <string>
#include <string_view>

#include "base/crypto/crypto.hpp"

namespace skav::user::jws {

inline constexpr std::string_view header_json = R"({"alg":"EdDSA","typ":"JWT"})";

// The token of a compact JSON payload, signed by `key`.
std::string sign(const crypto::Ed25519Keypair& key, std::string_view payload_json);

}  // namespace skav::user::jws
