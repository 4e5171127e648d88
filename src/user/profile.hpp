#pragma once
// The profile store: one `.skav/users/<id>/profile.json` per collaborator,
// read and written afresh on every call. Also the collaborator roles and
// the generator of user ids.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"

namespace skav::user {

// Where the store's warnings go (base/log.hpp); left empty, to the scope's
// or the process's sink.
using WarningSink = LogSink;

struct WebAuthnCredential {
  std::string credential_id;
  std::string public_key;
  std::uint32_t sign_count = 0;
  std::string created_at;
  std::optional<std::string> label;
  friend bool operator==(const WebAuthnCredential&, const WebAuthnCredential&) = default;
};
constexpr auto json_shape(json::Of<WebAuthnCredential>) {
  return json::record<WebAuthnCredential>("WebAuthnCredential",
                                          json::field("credential_id", &WebAuthnCredential::credential_id),
                                          json::field("public_key", &WebAuthnCredential::public_key),
                                          json::field("sign_count", &WebAuthnCredential::sign_count),
                                          json::field("created_at", &WebAuthnCredential::created_at),
                                          json::field("label", &WebAuthnCredential::label).omit_if_none());
}

struct UserProfile {
  std::string id;
  std::string name;
  std::string created_at;
  std::optional<std::string> invited_by;
  bool owner = false;
  std::vector<WebAuthnCredential> credentials;
  std::string recovery_pubkey;  // unpadded base64url; empty until confirmed
  std::uint8_t agent_token_generation = 0;
  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};
constexpr auto json_shape(json::Of<UserProfile>) {
  return json::record<UserProfile>(
      "UserProfile", json::field("id", &UserProfile::id), json::field("name", &UserProfile::name),
      json::field("created_at", &UserProfile::created_at), json::field("invited_by", &UserProfile::invited_by),
      json::field("owner", &UserProfile::owner), json::field("credentials", &UserProfile::credentials),
      json::field("recovery_pubkey", &UserProfile::recovery_pubkey),
      json::field("agent_token_generation", &UserProfile::agent_token_generation).defaulted());
}

class Role {
 public:
  enum Value : std::uint8_t { Reader, Editor, Admin };
  constexpr Role(Value v = Reader) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // Any case of "reader", "editor" or "admin", nothing trimmed.
  static Result<Role> parse(std::string_view text);
  // "reader", "editor", "admin".
  std::string_view as_str() const;

 private:
  Value v_;
};

// Ids are one plain path component: not empty, no slash or backslash,
// not "." or "..".
bool is_plain_id(std::string_view id);

std::string users_dir(const std::string& vault_root);
std::string user_dir(const std::string& vault_root, std::string_view id);
std::string profile_path(const std::string& vault_root, std::string_view id);

// None when the file does not exist, or the id is not a plain component.
Result<std::optional<UserProfile>> load_profile(const std::string& vault_root, std::string_view id);
// Replaces the whole file (temporary file and rename).
Status save_profile(const std::string& vault_root, const UserProfile& profile);
// Every readable profile, oldest `created_at` first (stable). A malformed
// profile is skipped with a warning line.
Result<std::vector<UserProfile>> list_profiles(const std::string& vault_root, const WarningSink& warn = {});
// Removes the user's whole directory; success when it is not there.
Status remove_profile(const std::string& vault_root, std::string_view id);
Result<bool> owner_exists(const std::string& vault_root);
// Full Unicode lower-casing on both sides; the oldest match wins.
Result<std::optional<UserProfile>> find_profile_by_name(const std::string& vault_root, std::string_view name);
// The display names of the owner and every admin; empty when the users
// cannot be listed.
std::vector<std::string> admin_names(const std::string& vault_root);
// The owner is admin; everyone else gets the first valid role line for
// their id in `.skav/collab/access.tvl`, else reader.
Role effective_role(const UserProfile& profile, const std::string& vault_root);

// slug-of-name + "-" + 8 hex digits, or the 8 digits alone; the slug is cut
// to 55 bytes so that an id never exceeds 64 bytes.
std::string generate_user_id(std::string_view name);
inline constexpr std::size_t max_user_id_bytes = 64;

// The lock that every read-modify-write of a profile or passkey store
// holds: `.skav/users/.lock`, across threads and processes.
Result<fs::FileLock> lock_users(const std::string& vault_root);
// Loads the profile under the lock, lets `change` edit it and saves it;
// a missing profile is a NotFound error.
Status update_profile(const std::string& vault_root, std::string_view id,
                      const std::function<Status(UserProfile&)>& change);

}  // namespace skav::user
