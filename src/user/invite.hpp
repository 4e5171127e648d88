#pragma once
// Invitations: EdDSA-signed tokens naming inviter, role, page scope, expiry
// and a single-use nonce; the pending list the administration page shows;
// the used nonces. Every read-modify-write of the two lists holds the
// collaboration lock (collab_lock.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"
#include "base/json/json.hpp"

namespace skav::user::invite {

inline constexpr std::uint64_t default_lifetime_seconds = 259200;  // 72 hours
inline constexpr std::uint64_t retention_seconds = 86400;          // kept a day past expiry
inline constexpr std::string_view token_kind = "skav-invite";

struct InviteClaims {
  std::string iss;
  std::string sub;
  std::string role;
  std::optional<std::string> pages;
  std::uint64_t exp = 0;
  std::string nonce;
  friend bool operator==(const InviteClaims&, const InviteClaims&) = default;
};
constexpr auto json_shape(json::Of<InviteClaims>) {
  return json::record<InviteClaims>("InviteClaims", json::field("iss", &InviteClaims::iss),
                                    json::field("sub", &InviteClaims::sub), json::field("role", &InviteClaims::role),
                                    json::field("pages", &InviteClaims::pages).omit_if_none(),
                                    json::field("exp", &InviteClaims::exp), json::field("nonce", &InviteClaims::nonce));
}

struct PendingInvitation {
  std::string nonce;
  std::string token;
  std::string inviter_id;
  std::string inviter_name;
  std::string role;
  std::optional<std::string> pages;
  std::uint64_t exp = 0;
  bool revoked = false;
  friend bool operator==(const PendingInvitation&, const PendingInvitation&) = default;
};
constexpr auto json_shape(json::Of<PendingInvitation>) {
  return json::record<PendingInvitation>(
      "PendingInvitation", json::field("nonce", &PendingInvitation::nonce),
      json::field("token", &PendingInvitation::token), json::field("inviter_id", &PendingInvitation::inviter_id),
      json::field("inviter_name", &PendingInvitation::inviter_name), json::field("role", &PendingInvitation::role),
      json::field("pages", &PendingInvitation::pages).omit_if_none(), json::field("exp", &PendingInvitation::exp),
      json::field("revoked", &PendingInvitation::revoked).defaulted());
}

struct UsedNonce {
  std::string nonce;
  std::uint64_t exp = 0;
  // The account an accepted invitation made; none for a revoked one.
  std::optional<std::string> user_id;
  // The SHA-256 (hex) of the secret the accepting browser holds: only
  // that browser takes the account up again.
  std::optional<std::string> resume_hash{};
  friend bool operator==(const UsedNonce&, const UsedNonce&) = default;
};
constexpr auto json_shape(json::Of<UsedNonce>) {
  return json::record<UsedNonce>("UsedNonce", json::field("nonce", &UsedNonce::nonce),
                                 json::field("exp", &UsedNonce::exp),
                                 json::field("user_id", &UsedNonce::user_id).omit_if_none(),
                                 json::field("resume_hash", &UsedNonce::resume_hash).omit_if_none());
}

// An invitation lifetime: "72h", "7d", "30m" or plain seconds, blanks
// around it ignored; "empty duration string", or "invalid days in
// duration" (hours, minutes; "invalid duration: expected a number or
// suffix (h/d/m)" for plain seconds) over the number's fault. A lifetime
// whose expiry from now would not fit in 64 bits is refused the same way.
Result<std::uint64_t> parse_duration(std::string_view text);
// Hours as a lifetime, refused like parse_duration when too large.
Result<std::uint64_t> lifetime_from_hours(std::uint64_t hours);

struct CreatedInvite {
  std::string token;
  std::string nonce;
};

// Signs a token with the server key (made when missing). Without a
// lifetime the token lasts 72 hours; a lifetime that overflows the expiry
// time is refused.
Result<CreatedInvite> create_invite_token(const std::string& vault_root, std::string_view inviter_id,
                                          std::string_view role, const std::optional<std::string>& pages,
                                          std::optional<std::uint64_t> lifetime_seconds);
Result<CreatedInvite> create_invite_token_at(const std::string& vault_root, std::string_view inviter_id,
                                             std::string_view role, const std::optional<std::string>& pages,
                                             std::optional<std::uint64_t> lifetime_seconds, std::uint64_t now);

// The claims of a token the server key signed and that has not expired.
Result<InviteClaims> verify_invite_token(const std::string& vault_root, std::string_view token);
Result<InviteClaims> verify_invite_token_at(const std::string& vault_root, std::string_view token, std::uint64_t now);
// The same against a given public key, for callers that hold it.
Result<InviteClaims> verify_jwt(const crypto::Ed25519PublicKey& public_key, std::string_view token, std::uint64_t now);

// What `skav invite` answers: the invitation and its acceptance link.
struct InviteOutput {
  std::string inviter;
  std::optional<std::string> pages;
  std::string role;
  std::string token;
  std::string url;
};
constexpr auto json_shape(json::Of<InviteOutput>) {
  return json::record<InviteOutput>("InviteOutput", json::field("inviter", &InviteOutput::inviter),
                                    json::field("pages", &InviteOutput::pages),
                                    json::field("role", &InviteOutput::role),
                                    json::field("token", &InviteOutput::token), json::field("url", &InviteOutput::url));
}

std::string invite_url(std::string_view host, std::uint16_t port, std::string_view token);

std::string pending_invites_path(const std::string& vault_root);
std::string used_nonces_path(const std::string& vault_root);

Result<std::vector<PendingInvitation>> load_pending_invites(const std::string& vault_root);
Status save_pending_invites(const std::string& vault_root, const std::vector<PendingInvitation>& list);
Status add_pending_invite(const std::string& vault_root, const PendingInvitation& invitation);
Result<bool> revoke_invite(const std::string& vault_root, std::string_view nonce);
Result<bool> remove_pending_invite(const std::string& vault_root, std::string_view nonce);

Result<std::vector<UsedNonce>> load_used_nonces(const std::string& vault_root);
Result<bool> is_nonce_used(const std::string& vault_root, std::string_view nonce);
// True when the nonce was fresh and is now recorded; false when used.
Result<bool> consume_nonce(const std::string& vault_root, std::string_view nonce, std::uint64_t exp);
// Records the account that the used nonce's invitation made and the hash
// of the accepting browser's secret, so that this invitee, interrupted
// before confirming the phrase, can take it up again.
Status bind_nonce_user(const std::string& vault_root, std::string_view nonce, std::string_view user_id,
                       std::string_view resume_hash);
// The record of a used nonce, if any.
Result<std::optional<UsedNonce>> used_nonce(const std::string& vault_root, std::string_view nonce);

}  // namespace skav::user::invite
