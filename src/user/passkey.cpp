/*
 * Runs the server side of WebAuthn registration and sign-in and stores a user's passkeys as JSON.
 * A start call stores a random challenge as pending and returns the browser's options; the
 * matching finish call takes that entry out and checks the answer against it. Each of the two
 * pending maps has its own mutex, held for map work but not during verification. The manager
 * doesn't touch the file, so callers must load the records, pass them in and save what comes back.
 */
#include "user/passkey.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "merkle/blake3.hpp"
#include "types/state_dir.hpp"

namespace skav::user::passkey {

namespace {

using Obj = json::Value::Object;
using Arr = json::Value::Array;

// Equals kChallengeTtl: 300'000 ms is 300 s. Change both together, or the browser may still wait
// for an answer the server no longer accepts.
constexpr std::uint64_t kTimeoutMs = 300'000;

Result<std::string> fresh_challenge() {
  auto bytes = crypto::random_bytes(32);
  if (!bytes) return fail(std::move(bytes.error()));
  return crypto::base64url_encode(*bytes);
}

json::Value descriptors(const std::vector<PasskeyRecord>& records) {
  Arr list;
  for (const PasskeyRecord& r : records) list.push_back(Obj{{"id", r.cred.cred_id}, {"type", "public-key"}});
  return list;
}

Result<std::string> options_text(json::Value public_key) {
  auto text = json::to_compact(json::Value(Obj{{"publicKey", std::move(public_key)}}));
  if (!text) return fail("failed to serialize options");
  return std::move(*text);
}

Result<crypto::Bytes> decode_member(std::string_view name, std::string_view text) {
  auto r = crypto::base64url_decode(text);
  if (!r) return fail(std::string(name) + " is not unpadded base64url");
  return std::move(*r);
}

// "http://host[:port]" or "https://host[:port]" with nothing after; the host.
std::optional<std::string> origin_host(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("https://")) rest = origin.substr(8);
  else if (origin.starts_with("http://")) rest = origin.substr(7);
  else return std::nullopt;
  const std::size_t colon = rest.find(':');
  std::string_view host = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return std::nullopt;
  return std::string(host);
}

}  // namespace

std::array<std::uint8_t, 16> user_handle(std::string_view user_id) {
  const types::Hash32 digest = merkle::blake3(user_id);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.bytes.begin(), 16, out.begin());
  // These two bytes carry the UUID version and variant: 0xab becomes 0x4b here, and 0xff becomes
  // 0xbf in byte 8. The other bits stay as hashed, so the same id gives the same handle.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

Result<std::shared_ptr<PasskeyManager>> PasskeyManager::make(std::string rp_id, std::string origin, std::string rp_name,
                                                             std::function<Clock::time_point()> now) {
  const auto host = origin_host(origin);
  if (!host) return fail("invalid rp_origin URL: " + origin);
  // The added dot makes the suffix start at a whole label: "example.com" fits "notes.example.com"
  // but not "myexample.com".
  if (rp_id.empty() || !(*host == rp_id || host->ends_with("." + rp_id)))
    return fail("WebauthnBuilder error: the relying-party id " + rp_id + " is not the origin's host");
  webauthn::RelyingParty rp{.id = std::move(rp_id), .origin = std::move(origin), .name = std::move(rp_name)};
  return std::shared_ptr<PasskeyManager>(new PasskeyManager(std::move(rp), std::move(now)));
}

// Drops what is 300 s old, then (if still full) the oldest entries, so that
// a new one finds room.
template <class Map>
void PasskeyManager::prune(Map& map, Clock::time_point now, std::size_t room) {
  std::erase_if(map, [&](const auto& kv) { return now - kv.second.at >= kChallengeTtl; });
  // Stops one below `room`: of 1000 entries with room 1000, one is erased and the new one fits.
  // `room` must be at least 1, since at 0 the loop would try to erase from an empty map. The
  // caller must hold the map's mutex.
  while (map.size() >= room) {
    auto oldest = std::min_element(map.begin(), map.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    map.erase(oldest);
  }
}

// The options are built before the map is touched, so a failure up to there leaves an earlier
// pending registration in place.
Result<std::string> PasskeyManager::start_registration(std::string_view user_id, std::string_view user_name,
                                                       const std::vector<PasskeyRecord>& existing) {
  auto challenge = fresh_challenge();
  if (!challenge) return fail("start_passkey_registration failed: " + challenge.error().message());
  const auto handle = user_handle(user_id);
  Obj pk{
      {"rp", Obj{{"id", rp_.id}, {"name", rp_.name}}},
      {"user", Obj{{"id", crypto::base64url_encode(handle)}, {"name", user_name}, {"displayName", user_name}}},
      {"challenge", *challenge},
      {"pubKeyCredParams", Arr{Obj{{"type", "public-key"}, {"alg", webauthn::kAlgEs256}},
                               Obj{{"type", "public-key"}, {"alg", webauthn::kAlgRs256}}}},
      {"timeout", kTimeoutMs},
      {"attestation", "none"},
      {"authenticatorSelection",
       Obj{{"residentKey", "required"}, {"requireResidentKey", true}, {"userVerification", "required"}}},
  };
  // Lets the browser refuse an authenticator that already holds one of the user's passkeys.
  if (!existing.empty()) pk["excludeCredentials"] = descriptors(existing);
  auto text = options_text(std::move(pk));
  if (!text) return fail("start_passkey_registration failed: " + text.error().message());
  const Clock::time_point now = now_();
  std::lock_guard lock(reg_mu_);
  // Dropping this user's old entry before pruning keeps a restart from pushing out somebody else:
  // with 1000 pending, this one among them, 999 remain and there is room already.
  registrations_.erase(std::string(user_id));
  prune(registrations_, now, kMaxPendingRegistrations);
  registrations_[std::string(user_id)] = {std::move(*challenge), now};
  return text;
}

// Takes the entry out under the lock and verifies without it, so the checks hold up nobody else.
// After a failed or late answer the user needs a new start.
Result<PasskeyRecord> PasskeyManager::finish_registration(std::string_view user_id,
                                                          const RegisterCredential& credential) {
  PendingRegistration pending;
  {
    std::lock_guard lock(reg_mu_);
    auto it = registrations_.find(user_id);
    if (it == registrations_.end()) return fail("no pending registration for user " + std::string(user_id));
    pending = std::move(it->second);
    registrations_.erase(it);
  }
  const Clock::time_point now = now_();
  // The clock is injected and might step back: a time before the start counts as not expired. An
  // age of exactly 300 s still passes.
  if (now > pending.at && now - pending.at > kChallengeTtl) return fail("registration challenge expired");
  auto verified = [&]() -> Result<webauthn::NewCredential> {
    if (credential.type != "public-key") return fail("credential type is not public-key");
    auto raw = decode_member("rawId", credential.rawId);
    auto cd = decode_member("clientDataJSON", credential.response.clientDataJSON);
    auto att = decode_member("attestationObject", credential.response.attestationObject);
    if (!raw || !cd || !att) return fail(!raw ? raw.error() : !cd ? cd.error() : att.error());
    auto cred = webauthn::verify_registration(rp_, pending.challenge, *cd, *att);
    if (!cred) return cred;
    // rawId comes from outside the attestation, so it must equal the id found inside it.
    if (!crypto::constant_time_eq(*raw, cred->id)) return fail("rawId is not the attested credential id");
    return cred;
  }();
  if (!verified) return fail("finish_passkey_registration failed: " + verified.error().message());
  // Members not set here keep their defaults, such as no transports and the policy "required". The
  // record is only returned; storing it is up to the caller.
  PasskeyRecord record;
  StoredCredential& c = record.cred;
  c.cred_id = crypto::base64url_encode(verified->id);
  c.cred = std::move(verified->key);
  c.counter = verified->counter;
  c.user_verified = verified->user_verified;
  c.backup_eligible = verified->backup_eligible;
  c.backup_state = verified->backup_state;
  c.attestation_format = verified->format;
  return record;
}

Result<std::string> PasskeyManager::start_authentication(std::string_view key,
                                                         const std::vector<PasskeyRecord>& records) {
  // An empty allow list would let the browser offer any passkey it has for this site, and
  // finish_authentication would have no record to match it with.
  if (records.empty()) return fail("user " + std::string(key) + " has no registered passkeys");
  auto challenge = fresh_challenge();
  if (!challenge) return fail("start_passkey_authentication failed: " + challenge.error().message());
  Obj pk{
      {"challenge", *challenge},
      {"rpId", rp_.id},
      {"timeout", kTimeoutMs},
      {"userVerification", "required"},
      {"allowCredentials", descriptors(records)},
  };
  auto text = options_text(std::move(pk));
  if (!text) return fail("start_passkey_authentication failed: " + text.error().message());
  const Clock::time_point now = now_();
  std::lock_guard lock(auth_mu_);
  // At the limit the oldest pending sign-in gives way, and its finish then fails for want of a
  // pending entry.
  prune(authentications_, now, kMaxPendingAuthentications);
  // With the challenge as key and the records copied in, finish_authentication needs neither a
  // user id nor the file.
  authentications_[std::move(*challenge)] = {records, now};
  return text;
}

Result<AuthenticationResult> PasskeyManager::finish_authentication(const AssertionCredential& credential) {
  // The client data is decoded before the lookup because it carries the challenge, which is the
  // map key. An answer that fails here or matches no entry uses up nothing.
  auto cd = decode_member("clientDataJSON", credential.response.clientDataJSON);
  if (!cd) return fail("finish_passkey_authentication failed: " + cd.error().message());
  auto client = webauthn::parse_client_data(*cd);
  if (!client) return fail("finish_passkey_authentication failed: " + client.error().message());
  PendingAuthentication pending;
  {
    std::lock_guard lock(auth_mu_);
    auto it = authentications_.find(client->challenge);
    if (it == authentications_.end()) return fail("no pending authentication for this challenge");
    pending = std::move(it->second);
    authentications_.erase(it);
  }
  const Clock::time_point now = now_();
  if (now > pending.at && now - pending.at > kChallengeTtl) return fail("authentication challenge expired");
  auto verified = [&]() -> Result<AuthenticationResult> {
    if (credential.type != "public-key") return fail("credential type is not public-key");
    auto raw = decode_member("rawId", credential.rawId);
    auto auth = decode_member("authenticatorData", credential.response.authenticatorData);
    auto sig = decode_member("signature", credential.response.signature);
    if (!raw || !auth || !sig) return fail(!raw ? raw.error() : !auth ? auth.error() : sig.error());
    // Encoding the decoded bytes again gives the form of the stored cred_id, so the two compare as
    // text.
    const std::string id = crypto::base64url_encode(*raw);
    auto record = std::find_if(pending.allowed.begin(), pending.allowed.end(),
                               [&](const PasskeyRecord& r) { return r.cred.cred_id == id; });
    if (record == pending.allowed.end()) return fail("credential was not offered");
    auto a =
        webauthn::verify_assertion(rp_, client->challenge, record->cred.cred, record->cred.counter, *cd, *auth, *sig);
    if (!a) return fail(std::move(a.error()));
    // The new counter and flags go back to the caller to be stored; `pending` is a local copy that
    // ends with this call.
    return AuthenticationResult{.cred_id = id,
                                .counter = a->counter,
                                .user_verified = a->user_verified,
                                .backup_eligible = a->backup_eligible,
                                .backup_state = a->backup_state};
  }();
  if (!verified) return fail("finish_passkey_authentication failed: " + verified.error().message());
  return verified;
}

std::string passkeys_path(const std::string& vault_root, std::string_view user_id) {
  return fs::join_path(user_dir(vault_root, user_id), "passkeys.json");
}

// A malformed id gives an empty list, like an absent file, while save_passkeys refuses it. A file
// that can't be read or parsed is an error.
Result<std::vector<PasskeyRecord>> load_passkeys(const std::string& vault_root, std::string_view user_id) {
  if (!is_plain_id(user_id)) return std::vector<PasskeyRecord>{};
  const std::string path = passkeys_path(vault_root, user_id);
  auto text = fs::read_file_if_exists(path);
  if (!text) return fail(std::move(text.error()).context("failed to read passkeys: " + path));
  if (!*text) return std::vector<PasskeyRecord>{};
  auto stored = json::from_text<StoredPasskeys>(**text);
  if (!stored) return fail(stored.error().to_error().context("failed to parse passkeys: " + path));
  return std::move(stored->passkeys);
}

Status save_passkeys(const std::string& vault_root, std::string_view user_id,
                     const std::vector<PasskeyRecord>& records) {
  if (!is_plain_id(user_id)) return fail("invalid user id");
  const std::string dir = user_dir(vault_root, user_id);
  if (Status s = types::create_state_dirs(vault_root, dir, 0700); !s)
    return fail(std::move(s.error()).context("failed to create user directory: " + dir));
  auto text = json::to_pretty(StoredPasskeys{records});
  if (!text) return fail("failed to serialize passkeys");
  const std::string path = passkeys_path(vault_root, user_id);
  // The atomic write lets a reader see the old list or the new one, not half a file. No lock is
  // taken here, so the caller must keep a load, change and save sequence together.
  if (Status s = fs::write_file_atomic(path, *text + "\n", {.secret = true}); !s)
    return fail(std::move(s.error()).context("failed to write passkeys: " + path));
  return {};
}

WebAuthnCredential credential_summary(const PasskeyRecord& record, std::string_view created_at,
                                      std::optional<std::string> label) {
  WebAuthnCredential out;
  out.credential_id = record.cred.cred_id;
  auto compact = json::to_compact(record);
  // The 32 hex digits are the first 16 bytes of the digest. The hashed JSON includes the counter
  // and flags, so the same passkey gives another value once those change.
  out.public_key = compact ? crypto::hex_encode(merkle::blake3(*compact).bytes).substr(0, 32) : "unknown";
  out.sign_count = record.cred.counter;
  out.created_at = std::string(created_at);
  out.label = std::move(label);
  return out;
}

}  // namespace skav::user::passkey
