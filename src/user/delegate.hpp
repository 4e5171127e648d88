#pragma once
// Delegated tokens for the MCP server's HTTP transport: EdDSA JSON Web
// Tokens signed by a person's identity key, optionally limited in time,
// to some tools and to a page scope. Verification returns its own error
// type, which the MCP layer wraps as an access denial.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"
#include "base/json/json.hpp"

namespace skav::user::delegate {

struct DelegateClaims {
  std::string iss;  // the signer's public key, unpadded base64url
  std::string sub;
  std::string aud;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;  // 0: no expiry
  std::vector<std::string> tools;
  std::vector<std::string> scope;
  friend bool operator==(const DelegateClaims&, const DelegateClaims&) = default;
};
constexpr auto json_shape(json::Of<DelegateClaims>) {
  return json::record<DelegateClaims>(
      "DelegateClaims", json::field("iss", &DelegateClaims::iss), json::field("sub", &DelegateClaims::sub),
      json::field("aud", &DelegateClaims::aud), json::field("iat", &DelegateClaims::iat),
      json::field("exp", &DelegateClaims::exp),
      json::field("tools", &DelegateClaims::tools).defaulted().omit_if_empty(),
      json::field("scope", &DelegateClaims::scope).defaulted().omit_if_empty());
}

// What `delegate --json` prints: the token and the claims it carries.
struct DelegateOutput {
  DelegateClaims claims;
  std::string token;
};
constexpr auto json_shape(json::Of<DelegateOutput>) {
  return json::record<DelegateOutput>("DelegateOutput", json::field("claims", &DelegateOutput::claims),
                                      json::field("token", &DelegateOutput::token));
}

inline constexpr std::string_view mcp_subject = "skav-mcp";

// Why a token was refused; the MCP layer shows it as "access denied: ".
struct VerifyError {
  std::string message;
};

// Issuer text -> its Ed25519 public key as unpadded base64url.
using Issuers = std::map<std::string, std::string, std::less<>>;

// now + the duration "<n>[d|h|s]" (no unit: seconds); an overflowing
// result is refused like any other bad text.
Result<std::uint64_t> parse_expires(std::string_view text, std::uint64_t now);
Result<std::uint64_t> parse_expires(std::string_view text);

Result<std::string> sign_jwt(const crypto::Ed25519Keypair& key, const DelegateClaims& claims);
tl::expected<DelegateClaims, VerifyError> verify_jwt(std::string_view token, const Issuers& issuers, std::uint64_t now);

// The `--tools` text cut at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> split_tools(std::string_view text);

}  // namespace skav::user::delegate
