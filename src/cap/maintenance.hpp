// The grant-maintenance transactions of the cap verbs: revoke, rotate,
// sweep, the expiry audit, finalise (bound or a reissued URL) and a new
// vault-signing key. Each writing one holds the capability-state lock from
// before it reads until its last write, and returns what the verb prints.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"
#include "cap/grants.hpp"
#include "config/caps.hpp"

namespace skav::cap {

// The grant marked revoked; grants.toml is written even when it already was.
Result<MarkedGrant> revoke_grant(const std::string& dir, std::string_view grant_id);

// The cohort's salt rotated at `at`.
struct Rotated {
  std::string at;
};
Result<Rotated> rotate_cohort(const std::string& dir, std::string_view cohort);

// The past-expiry grants revoked at `at`; nothing is written when none is new.
struct Swept {
  std::string at;
  SweepOutcome outcome;
};
Result<Swept> sweep_grants(const std::string& dir);

// The grants past expiry at `at` (read without the lock; writes nothing).
struct ExpiryCheck {
  std::string at;
  ExpiryAudit audit;
};
Result<ExpiryCheck> check_expiry(const std::string& dir);

// `bound = true` set on the grant; written even when it already was.
Result<MarkedGrant> finalise_bound(const std::string& dir, std::string_view grant_id);

// A delegated-URL grant given a new reader key pair: the cohort's pubkey
// swapped and the grant's recipient replaced. The site URL and the cap
// secret come from SKAV_CAP_SITE_URL and SKAV_CAP_SECRET.
struct Reissued {
  crypto::SecretBytes url;  // holds the reader's key
  std::string cohort;
  std::string recipient;
};
Result<Reissued> reissue_grant(const std::string& dir, std::string_view grant_id);

// A new Ed25519 vault-signing key, its public half written to
// recipients.toml.
struct NewSigningKey {
  std::string public_key;
  crypto::SecretBytes signing_key;  // base64 of the seed
  std::string recipients_path;
};
Result<NewSigningKey> rotate_signing_key(const std::string& dir);

}  // namespace skav::cap
