#pragma once
// Agent tokens: a user's self-contained bearer token for the web API, the
// unpadded base64url of 129 bytes (id padded to 64, a generation byte, an
// Ed25519 signature by the user's recovery key), 172 characters.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"
#include "base/json/json.hpp"

namespace skav::user::agent_token {

inline constexpr std::size_t token_bytes = 129;
inline constexpr std::size_t id_bytes = 64;

struct Verified {
  std::string user_id;
  std::uint8_t generation = 0;
};

// What `skav agent-token` answers.
struct AgentTokenOutput {
  std::uint8_t generation = 0;
  std::string token;
  std::string user_id;
};
constexpr auto json_shape(json::Of<AgentTokenOutput>) {
  return json::record<AgentTokenOutput>("AgentTokenOutput", json::field("generation", &AgentTokenOutput::generation),
                                        json::field("token", &AgentTokenOutput::token),
                                        json::field("user_id", &AgentTokenOutput::user_id));
}

// The bytes the signature covers: a 14-byte tag, the whole id, the
// generation.
crypto::Bytes signed_message(std::string_view user_id, std::uint8_t generation);
// Derives the recovery key from the phrase and signs. An id longer than 64
// bytes cannot be carried and is refused.
Result<std::string> mint(std::string_view phrase, std::string_view user_id, std::uint8_t generation);
// The same with a key already derived (the caller derived it to find the
// user).
Result<std::string> mint_with(const crypto::Ed25519Keypair& key, std::string_view user_id, std::uint8_t generation);
// The id a token names, unchecked, so that the caller can load the profile.
Result<std::string> decode_user_id(std::string_view token);
Result<Verified> verify(std::string_view token, std::string_view recovery_pubkey, std::uint8_t expected_generation);

}  // namespace skav::user::agent_token
