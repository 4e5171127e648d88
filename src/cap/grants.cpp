/*
 * Edits and classifies grant and cohort records already loaded in memory; saving them is left to
 * the caller. Each edit looks up its target first and changes fields only once it is found, so an
 * error leaves the records as they were. swap_cohort_pubkey touches only the recipients and
 * replace_grant_recipient only the grants, so changing a key in both takes both calls, and the old
 * key must be kept for the swap if the grant is updated first.
 */
#include "cap/grants.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/common.hpp"

namespace skav::cap {

namespace {

// Returns a pointer into the vector, valid only until the vector is resized. If an id occurs
// twice, the first record wins and the later one is not touched.
config::Grant* find_grant(std::vector<config::Grant>& grants, std::string_view id) {
  auto it = std::find_if(grants.begin(), grants.end(), [&](const config::Grant& g) { return g.id == id; });
  return it == grants.end() ? nullptr : &*it;
}

config::Cohort* find_cohort(config::RecipientsFile& r, std::string_view id) {
  auto it = std::find_if(r.cohort.begin(), r.cohort.end(), [&](const config::Cohort& c) { return c.id == id; });
  return it == r.cohort.end() ? nullptr : &*it;
}

// The member pointer selects the flag, so revoking and binding share one path. Marking twice is
// harmless: the second call finds the flag set and reports was_set as true.
std::optional<MarkedGrant> mark(std::vector<config::Grant>& grants, std::string_view id, bool config::Grant::*flag) {
  config::Grant* g = find_grant(grants, id);
  if (!g) return std::nullopt;
  // The old flag value has to be copied before the next line overwrites it.
  MarkedGrant out{g->id, g->cohort, g->recipient, g->*flag};
  g->*flag = true;
  return out;
}

tl::unexpected<CapConfigError> cohort_not_found(std::string_view id) {
  return tl::unexpected(CapConfigError{CapConfigError::Kind::CohortNotFound, std::string(id)});
}

}  // namespace

std::string CapConfigError::display() const {
  switch (kind) {
    case Kind::GrantNotFound: return fmt::format("grant {} not found in grants.toml", config::quoted(id));
    case Kind::CohortNotFound: return fmt::format("cohort {} not found in recipients.toml", config::quoted(id));
    case Kind::RecipientNotInCohort:
      return fmt::format(
          "recipient pubkey {} for grant {} is not present in cohort {}; re-issue the grant via `skav cap invite`",
          config::quoted(recipient), config::quoted(grant_id), config::quoted(cohort));
  }
  return {};
}

std::optional<MarkedGrant> mark_grant_revoked(std::vector<config::Grant>& grants, std::string_view id) {
  return mark(grants, id, &config::Grant::revoked);
}

std::optional<MarkedGrant> mark_grant_bound(std::vector<config::Grant>& grants, std::string_view id) {
  return mark(grants, id, &config::Grant::bound);
}

tl::expected<void, CapConfigError> rotate_cohort_salt(config::RecipientsFile& recipients, std::string_view cohort,
                                                      std::string salt, std::string timestamp) {
  config::Cohort* c = find_cohort(recipients, cohort);
  if (!c) return cohort_not_found(cohort);
  c->salt_rotated = std::move(salt);
  c->last_rotated = std::move(timestamp);
  return {};
}

// Expiry is tested before revocation, so a revoked grant that has not expired counts as active.
// Repeating the sweep with the same now changes nothing more and lists the ids under
// already_revoked.
SweepOutcome sweep_expired_grants(std::vector<config::Grant>& grants, std::string_view now) {
  SweepOutcome out;
  for (config::Grant& g : grants) {
    if (!config::grant_expired(g, now)) {
      ++out.active;
    } else if (g.revoked) {
      out.already_revoked.push_back(g.id);
    } else {
      g.revoked = true;
      out.newly_revoked.push_back(g.id);
    }
  }
  return out;
}

ExpiryAudit find_expired_grants(const std::vector<config::Grant>& grants, std::string_view now) {
  ExpiryAudit out;
  for (const config::Grant& g : grants) {
    // The expires value is dereferenced below, which relies on grant_expired being true only for a
    // grant that has one.
    if (!config::grant_expired(g, now)) {
      ++out.active;
      continue;
    }
    (g.revoked ? out.revoked : out.unrevoked).push_back({g.id, g.cohort, *g.expires});
  }
  return out;
}

// grant_id takes no part in the search; it only names the grant in the error. The new key takes
// the old one's position, so the order of the list is kept.
tl::expected<void, CapConfigError> swap_cohort_pubkey(config::RecipientsFile& recipients, std::string_view cohort,
                                                      std::string_view old_recipient, std::string new_recipient,
                                                      std::string_view grant_id) {
  config::Cohort* c = find_cohort(recipients, cohort);
  if (!c) return cohort_not_found(cohort);
  auto it = std::find(c->pubkeys.begin(), c->pubkeys.end(), old_recipient);
  if (it == c->pubkeys.end()) {
    return tl::unexpected(CapConfigError{CapConfigError::Kind::RecipientNotInCohort,
                                         {},
                                         std::string(old_recipient),
                                         std::string(grant_id),
                                         std::string(cohort)});
  }
  *it = std::move(new_recipient);
  return {};
}

tl::expected<void, CapConfigError> replace_grant_recipient(std::vector<config::Grant>& grants, std::string_view id,
                                                           std::string new_recipient) {
  config::Grant* g = find_grant(grants, id);
  if (!g) return tl::unexpected(CapConfigError{CapConfigError::Kind::GrantNotFound, std::string(id)});
  g->recipient = std::move(new_recipient);
  // A mark made for the former recipient must not carry over to the new one. The revoked flag and
  // the expiry stay as they are, so a revoked grant remains revoked.
  g->bound = false;
  return {};
}

}  // namespace skav::cap
