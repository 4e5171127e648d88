// The edits the grant-maintenance verbs make to the loaded records: each
// a linear search in file order by exact id, changing nothing but the
// fields named.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "config/caps.hpp"

namespace skav::cap {

struct CapConfigError {
  enum class Kind { GrantNotFound, CohortNotFound, RecipientNotInCohort };
  explicit CapConfigError(Kind k, std::string id_ = {}, std::string recipient_ = {}, std::string grant_id_ = {},
                          std::string cohort_ = {})
      : kind(k),
        id(std::move(id_)),
        recipient(std::move(recipient_)),
        grant_id(std::move(grant_id_)),
        cohort(std::move(cohort_)) {}
  Kind kind;
  std::string id;  // the grant or cohort looked for
  std::string recipient;
  std::string grant_id;
  std::string cohort;
  std::string display() const;
  // What the request names is not in the files.
  Error to_error() const { return Error(display()).with_kind(ErrorKind::NotFound); }
};

// What a mark changed: the grant as found, and the flag before.
struct MarkedGrant {
  std::string id;
  std::string cohort;
  std::string recipient;
  bool was_set = false;
};

// Sets `revoked` (or `bound`); nothing when no grant has the id.
std::optional<MarkedGrant> mark_grant_revoked(std::vector<config::Grant>& grants, std::string_view id);
std::optional<MarkedGrant> mark_grant_bound(std::vector<config::Grant>& grants, std::string_view id);

// Sets the cohort's `salt_rotated` and `last_rotated`.
tl::expected<void, CapConfigError> rotate_cohort_salt(config::RecipientsFile& recipients, std::string_view cohort,
                                                      std::string salt, std::string timestamp);

struct SweepOutcome {
  std::vector<std::string> newly_revoked;    // ids, in file order
  std::vector<std::string> already_revoked;  // past expiry and revoked before
  std::size_t active = 0;                    // not past expiry, revoked or not
};
// Revokes every past-expiry grant not yet revoked.
SweepOutcome sweep_expired_grants(std::vector<config::Grant>& grants, std::string_view now);

struct ExpiredGrant {
  std::string id;
  std::string cohort;
  std::string expires;
};
struct ExpiryAudit {
  std::vector<ExpiredGrant> unrevoked;
  std::vector<ExpiredGrant> revoked;
  std::size_t active = 0;
};
// The same classification without changing anything.
ExpiryAudit find_expired_grants(const std::vector<config::Grant>& grants, std::string_view now);

// Replaces the first pubkey of the cohort equal to `old_recipient`.
tl::expected<void, CapConfigError> swap_cohort_pubkey(config::RecipientsFile& recipients, std::string_view cohort,
                                                      std::string_view old_recipient, std::string new_recipient,
                                                      std::string_view grant_id);
// Sets the grant's `recipient` and `bound` = false.
tl::expected<void, CapConfigError> replace_grant_recipient(std::vector<config::Grant>& grants, std::string_view id,
                                                           std::string new_recipient);

}  // namespace skav::cap
