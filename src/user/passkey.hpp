#pragma once
// Passkeys: the per-user credential file `.skav/users/<id>/passkeys.json`
// and the server's PasskeyManager, which holds the relying party and the
// ceremonies between their start and finish (each at most 300 s).
//
// Pending registrations are kept per user id (a new start replaces the
// old); pending authentications per challenge, so that any number of
// people can sign in at once, at most kMaxPendingAuthentications of them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "user/profile.hpp"
#include "user/webauthn.hpp"

namespace skav::user::passkey {

// One registered credential as stored.
struct StoredCredential {
  std::string cred_id;  // unpadded base64url
  webauthn::PublicKey cred;
  std::uint32_t counter = 0;
  std::optional<std::vector<std::string>> transports;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
  std::string registration_policy = "required";
  json::Value extensions = json::Value::Object{};
  json::Value attestation = json::Value::Object{};
  std::string attestation_format = "none";
  friend bool operator==(const StoredCredential&, const StoredCredential&) = default;
};
constexpr auto json_shape(json::Of<StoredCredential>) {
  using C = StoredCredential;
  return json::record<C>(
      "StoredCredential", json::field("cred_id", &C::cred_id), json::field("cred", &C::cred),
      json::field("counter", &C::counter), json::field("transports", &C::transports),
      json::field("user_verified", &C::user_verified), json::field("backup_eligible", &C::backup_eligible),
      json::field("backup_state", &C::backup_state), json::field("registration_policy", &C::registration_policy),
      json::field("extensions", &C::extensions), json::field("attestation", &C::attestation),
      json::field("attestation_format", &C::attestation_format));
}

struct PasskeyRecord {
  StoredCredential cred;
  friend bool operator==(const PasskeyRecord&, const PasskeyRecord&) = default;
};
constexpr auto json_shape(json::Of<PasskeyRecord>) {
  return json::record<PasskeyRecord>("PasskeyRecord", json::field("cred", &PasskeyRecord::cred));
}

struct StoredPasskeys {
  std::vector<PasskeyRecord> passkeys;
};
constexpr auto json_shape(json::Of<StoredPasskeys>) {
  return json::record<StoredPasskeys>("StoredPasskeys", json::field("passkeys", &StoredPasskeys::passkeys));
}

// The browser's answers, binary members as unpadded base64url.
struct AttestationResponse {
  std::string attestationObject;
  std::string clientDataJSON;
};
constexpr auto json_shape(json::Of<AttestationResponse>) {
  using R = AttestationResponse;
  return json::record<R>("AttestationResponse", json::field("attestationObject", &R::attestationObject),
                         json::field("clientDataJSON", &R::clientDataJSON));
}
struct RegisterCredential {
  std::string id;
  std::string rawId;
  std::string type;
  AttestationResponse response;
};
constexpr auto json_shape(json::Of<RegisterCredential>) {
  using R = RegisterCredential;
  return json::record<R>("RegisterPublicKeyCredential", json::field("id", &R::id), json::field("rawId", &R::rawId),
                         json::field("type", &R::type), json::field("response", &R::response));
}

struct AssertionResponse {
  std::string authenticatorData;
  std::string clientDataJSON;
  std::string signature;
  std::optional<std::string> userHandle;
};
constexpr auto json_shape(json::Of<AssertionResponse>) {
  using R = AssertionResponse;
  return json::record<R>("AssertionResponse", json::field("authenticatorData", &R::authenticatorData),
                         json::field("clientDataJSON", &R::clientDataJSON), json::field("signature", &R::signature),
                         json::field("userHandle", &R::userHandle));
}
struct AssertionCredential {
  std::string id;
  std::string rawId;
  std::string type;
  AssertionResponse response;
};
constexpr auto json_shape(json::Of<AssertionCredential>) {
  using R = AssertionCredential;
  return json::record<R>("PublicKeyCredential", json::field("id", &R::id), json::field("rawId", &R::rawId),
                         json::field("type", &R::type), json::field("response", &R::response));
}

// What a verified sign-in tells: the credential and its new state.
struct AuthenticationResult {
  std::string cred_id;
  std::uint32_t counter = 0;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
};

// The fixed 16-byte WebAuthn user handle of a user id: BLAKE3 of the id,
// cut to 16 bytes and shaped as a version-4 UUID.
std::array<std::uint8_t, 16> user_handle(std::string_view user_id);

class PasskeyManager {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kChallengeTtl{300};
  static constexpr std::size_t kMaxPendingAuthentications = 1'000;
  static constexpr std::size_t kMaxPendingRegistrations = 1'000;

  // "invalid rp_origin URL: <origin>" for an origin that is not an http(s)
  // URL; "WebauthnBuilder error: ..." when the relying-party id is not the
  // origin's host or a suffix of it.
  static Result<std::shared_ptr<PasskeyManager>> make(std::string rp_id, std::string origin, std::string rp_name,
                                                      std::function<Clock::time_point()> now = &Clock::now);

  const webauthn::RelyingParty& relying_party() const { return rp_; }

  // The creation options ({"publicKey": ...}) as compact JSON.
  Result<std::string> start_registration(std::string_view user_id, std::string_view user_name,
                                         const std::vector<PasskeyRecord>& existing);
  // The new credential; the pending registration is used up either way.
  Result<PasskeyRecord> finish_registration(std::string_view user_id, const RegisterCredential& credential);

  // The request options offering `records` as compact JSON; `key` only
  // names the refusal of an empty list.
  Result<std::string> start_authentication(std::string_view key, const std::vector<PasskeyRecord>& records);
  // The pending authentication is found by the challenge the browser
  // signed and used up either way.
  Result<AuthenticationResult> finish_authentication(const AssertionCredential& credential);

 private:
  PasskeyManager(webauthn::RelyingParty rp, std::function<Clock::time_point()> now)
      : rp_(std::move(rp)), now_(std::move(now)) {}

  struct PendingRegistration {
    std::string challenge;
    Clock::time_point at;
  };
  struct PendingAuthentication {
    std::vector<PasskeyRecord> allowed;
    Clock::time_point at;
  };
  template <class Map>
  void prune(Map& map, Clock::time_point now, std::size_t room);

  webauthn::RelyingParty rp_;
  std::function<Clock::time_point()> now_;
  std::mutex reg_mu_;
  std::map<std::string, PendingRegistration, std::less<>> registrations_;
  mutable std::mutex auth_mu_;
  std::map<std::string, PendingAuthentication, std::less<>> authentications_;
};

// An absent file is an empty list.
Result<std::vector<PasskeyRecord>> load_passkeys(const std::string& vault_root, std::string_view user_id);
// Replaces the whole file (pretty JSON, 0600).
Status save_passkeys(const std::string& vault_root, std::string_view user_id,
                     const std::vector<PasskeyRecord>& records);
std::string passkeys_path(const std::string& vault_root, std::string_view user_id);

// The profile's summary of a new credential; `public_key` is a fingerprint
// of the record, not the key.
WebAuthnCredential credential_summary(const PasskeyRecord& record, std::string_view created_at,
                                      std::optional<std::string> label = std::nullopt);

}  // namespace skav::user::passkey
