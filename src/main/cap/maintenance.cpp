// The grant-maintenance verbs: revoke, rotate, sweep, check and finalise.
// The transactions are the capability module's; these print what they did.
#include <fmt/format.h>

#include "base/output.hpp"
#include "cap/genkey.hpp"
#include "cap/maintenance.hpp"
#include "cap/messages.hpp"
#include "main/cap/cap_commands.hpp"
#include "main/commands/common.hpp"

namespace skav::main {

// The change itself happens in cap::revoke_grant; this reports the result. Revoking twice is not
// an error: the second call succeeds and says that nothing changed.
Status cmd_cap_revoke(const GlobalOptions& cli, const std::string& grant_id) {
  auto marked = cap::revoke_grant(cli.dir, grant_id);
  if (!marked) return tl::unexpected(std::move(marked.error()));
  constexpr std::string_view kPrefix = "[skav cap revoke]";
  // was_set tells whether the grant already carried the mark before this call.
  if (marked->was_set) {
    write_stderr(fmt::format("{} grant {} was already revoked; grants.toml unchanged.\n", kPrefix, grant_id));
  } else {
    write_stderr(fmt::format("{} grant {} marked revoked (cohort={}, recipient={}).\n", kPrefix, grant_id,
                             marked->cohort, marked->recipient));
  }
  // Printed in both cases, because a grant revoked earlier may still await its rebuild. The mark
  // alone does not cut off access: pages already published stay as they are until they are rebuilt
  // and the cache expires.
  write_stderr(
      "Next: run `skav build` to rebuild without the revoked recipient, then invalidate the `/c/*` cache on your CDN "
      "(revocation takes effect after the rebuild + cache expiry).\n");
  write_stderr(cap::no_capability_site_warning(kPrefix));
  return {};
}

// Reports a new salt for the whole cohort, unlike finalise_rotate_grant, which replaces the URL of
// a single grant. Readers keep their links, but the pages must be built again before the new
// content key is in use.
Status cmd_cap_rotate(const GlobalOptions& cli, const std::string& cohort) {
  auto rotated = cap::rotate_cohort(cli.dir, cohort);
  if (!rotated) return tl::unexpected(std::move(rotated.error()));
  constexpr std::string_view kPrefix = "[skav cap rotate]";
  write_stderr(
      fmt::format("{} cohort {} salt rotated (last_rotated={}, URLs unchanged).\n", kPrefix, cohort, rotated->at));
  write_stderr(
      "Next: run `skav build` to re-encrypt every page under the new content key, then invalidate the `/c/*` cache on "
      "your CDN so readers pick up the new ciphertexts.\n");
  write_stderr(cap::no_capability_site_warning(kPrefix));
  return {};
}

Status cmd_cap_sweep(const GlobalOptions& cli) {
  auto swept = cap::sweep_grants(cli.dir);
  if (!swept) return tl::unexpected(std::move(swept.error()));
  // A reference into swept, which therefore has to outlive the report.
  const cap::SweepOutcome& outcome = swept->outcome;
  constexpr std::string_view kPrefix = "[skav cap sweep]";
  // With nothing newly revoked there is nothing to rebuild, so this returns success without the
  // build and cache advice. Grants that had expired and were already revoked are only counted.
  if (outcome.newly_revoked.empty()) {
    write_stderr(fmt::format("{} no past-expires grants to revoke at {} (active={}, already-revoked-expired={}).\n",
                             kPrefix, swept->at, outcome.active, outcome.already_revoked.size()));
    return {};
  }
  // The report is gathered into one string and written in a single call. With two grants swept it
  // reads "revoked 2 past-expires grant(s)", followed by one indented line for each id and then
  // the advice.
  std::string out =
      fmt::format("{} revoked {} past-expires grant(s) at {} (active={}, already-revoked-expired={}).\n", kPrefix,
                  outcome.newly_revoked.size(), swept->at, outcome.active, outcome.already_revoked.size());
  for (const std::string& id : outcome.newly_revoked) out += fmt::format("  - {}\n", id);
  out +=
      "Next: run `skav build` to rebuild without the swept recipients, then invalidate the `/c/*` cache on your CDN.\n";
  out += cap::no_capability_site_warning(kPrefix);
  write_stderr(out);
  return {};
}

// Audits without changing a grant: expired grants that are not revoked make the command fail,
// while expired and revoked ones are merely counted. The mode matters only to the stub; the audit
// picks its form from cli.json alone.
Status cmd_cap_check(const GlobalOptions& cli, OutputMode mode, bool public_safety) {
  // No build gate stands behind the public-safety audit, so it claims
  // nothing and answers as a verb not built yet.
  if (public_safety) return cap_verb_stub(cli.json, mode == OutputMode::Table, "check --public-safety");
  auto checked = cap::check_expiry(cli.dir);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  const cap::ExpiryAudit& audit = checked->audit;
  const std::string& now = checked->at;
  // Under --json one document on standard output; the exit status says
  // the same. Without it the lines stay on standard error, piped or not.
  if (cli.json) {
    json::Value::Array unrevoked;
    for (const cap::ExpiredGrant& g : audit.unrevoked)
      unrevoked.push_back(json::Value(json::Value::Object{{"cohort", g.cohort}, {"expires", g.expires}, {"id", g.id}}));
    // "ok" is true exactly when "unrevoked" is empty. One expired grant still active gives
    // ok=false, an array of one object and a failing status; "expired_revoked" has no influence on
    // either.
    json::Value doc(json::Value::Object{{"active", static_cast<std::uint64_t>(audit.active)},
                                        {"at", now},
                                        {"expired_revoked", static_cast<std::uint64_t>(audit.revoked.size())},
                                        {"ok", audit.unrevoked.empty()},
                                        {"unrevoked", json::Value(std::move(unrevoked))}});
    // A failed print is returned first, so an output error is not hidden behind the audit's own
    // result.
    if (Status printed = print_json_result(doc); !printed) return printed;
    if (audit.unrevoked.empty()) return {};
    // The document already carries the findings, so the error is a reported one with no message of
    // its own.
    return fail(Error::reported(ErrorKind::Failure));
  }
  if (audit.unrevoked.empty()) {
    write_stderr(fmt::format("[skav cap check] OK at {} (active={}, expired-revoked={}).\n", now, audit.active,
                             audit.revoked.size()));
    return {};
  }
  // Names both remedies: sweep handles all the listed grants at once, revoke takes a single id.
  std::string out = fmt::format(
      "[skav cap check] FAIL at {}: {} expired grant(s) are still active (revoked=false). Run `skav cap sweep` or "
      "`skav cap revoke <id>` to resolve.\n",
      now, audit.unrevoked.size());
  for (const cap::ExpiredGrant& g : audit.unrevoked) {
    out += fmt::format("  - {}  cohort={}  expires={}\n", g.id, g.cohort, g.expires);
  }
  write_stderr(out);
  // Fails after the list is written, so a script can rely on the exit status without reading the
  // text.
  return fail(Error::reported(ErrorKind::Failure));
}

namespace {

// Records the operator's word that the reader has enrolled. Like a revocation it may be repeated:
// a grant already bound is reported as unchanged and the command still succeeds.
Status finalise_bound(const GlobalOptions& cli, const std::string& grant_id) {
  auto marked = cap::finalise_bound(cli.dir, grant_id);
  if (!marked) return tl::unexpected(std::move(marked.error()));
  constexpr std::string_view kPrefix = "[skav cap finalise]";
  if (marked->was_set) {
    write_stderr(fmt::format("{} grant {} was already bound; grants.toml unchanged.\n", kPrefix, grant_id));
  } else {
    write_stderr(fmt::format("{} grant {} marked bound=true (cohort={}, recipient={}).\n", kPrefix, grant_id,
                             marked->cohort, marked->recipient));
  }
  write_stderr(
      "Reminder: bound=true records operator confirmation of TOFU completion; it is not a cryptographic proof.\n");
  return {};
}

// Replaces the recipient and URL of an existing grant and prints the new URL, keeping the grant
// id. Only the URL goes to standard output, so it can be captured by itself.
Status finalise_rotate_grant(const GlobalOptions& cli, const std::string& grant_id) {
  auto reissued = cap::reissue_grant(cli.dir, grant_id);
  if (!reissued) return tl::unexpected(std::move(reissued.error()));
  write_stderr(cap::kSecurityWarning);
  // Written as it stands: growing it for the line feed would leave an
  // unwiped copy of the key behind.
  write_stdout(reissued->url.text());
  write_stdout("\n");
  constexpr std::string_view kPrefix = "[skav cap finalise --rotate-grant]";
  write_stderr(cap::no_capability_site_warning(kPrefix));
  // The recipient shown is the new one. The bound mark starts again at false, since the earlier
  // confirmation belonged to the old URL.
  write_stderr(fmt::format(
      "{} reissued invite for grant {} (cohort={}, new recipient={}). Old URL is now inert; bound=false until the "
      "reader re-TOFUs on the new URL.\n",
      kPrefix, grant_id, reissued->cohort, reissued->recipient));
  return {};
}

}  // namespace

// The two forms exclude each other: with --rotate-grant the grant is reissued and not marked
// bound, so confirming it takes a later call without the flag.
Status cmd_cap_finalise(const GlobalOptions& cli, const std::string& grant_id, bool rotate_grant) {
  return rotate_grant ? finalise_rotate_grant(cli, grant_id) : finalise_bound(cli, grant_id);
}

}  // namespace skav::main
