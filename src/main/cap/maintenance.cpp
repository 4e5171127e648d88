// The grant-maintenance verbs: revoke, rotate, sweep, check and finalise.
// Each writing verb holds the capability-state lock from before it reads
// until its last write.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/text/utf8.hpp"
#include "cap/derivation.hpp"
#include "cap/genkey.hpp"
#include "cap/grants.hpp"
#include "cap/invite.hpp"
#include "cap/messages.hpp"
#include "cap/state.hpp"
#include "cap/url.hpp"
#include "config/common.hpp"
#include "main/cap/cap_commands.hpp"
#include "main/cap/common.hpp"
#include "main/commands/common.hpp"

namespace skav::main {

namespace {


struct Locked {
  fs::FileLock lock;
  cap::CapState state;
};

Result<Locked> lock_and_load(const GlobalOptions& cli) {
  auto root = cap::resolve_vault_dir(cli.dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  auto lock = config::lock_cap_state(*root);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  auto state = cap::load_cap_state(*root);
  if (!state) return tl::unexpected(std::move(state.error()));
  return Locked{std::move(*lock), std::move(*state)};
}

Result<std::string> now_text() {
  auto now = capfront::unix_now();
  if (!now) return tl::unexpected(std::move(now.error()));
  return cap::invite::format_utc_timestamp(*now);
}

}  // namespace

Status cmd_cap_revoke(const GlobalOptions& cli, const std::string& grant_id) {
  auto s = lock_and_load(cli);
  if (!s) return tl::unexpected(std::move(s.error()));
  cap::CapState& st = s->state;
  auto marked = cap::mark_grant_revoked(st.grants.grant, grant_id);
  if (!marked) {
    return fail(fmt::format("grant {} not found in {}; the issued grants are the [[grant]] entries of that file.",
                            config::quoted(grant_id), st.grants_path));
  }
  if (auto ok = cap::validate_grants(st.grants, st.recipients, "post-revoke grants.toml failed validation"); !ok) {
    return ok;
  }
  if (auto ok = cap::write_grants(st, s->lock); !ok) return ok;
  constexpr std::string_view kPrefix = "[skav cap revoke]";
  if (marked->was_set) {
    write_stderr(fmt::format("{} grant {} was already revoked; grants.toml unchanged.\n", kPrefix, grant_id));
  } else {
    write_stderr(fmt::format("{} grant {} marked revoked (cohort={}, recipient={}).\n", kPrefix, grant_id,
                             marked->cohort, marked->recipient));
  }
  write_stderr(
      "Next: run `skav build` to rebuild without the revoked recipient, then invalidate the `/c/*` cache on your CDN "
      "(revocation takes effect after the rebuild + cache expiry).\n");
  write_stderr(cap::no_capability_site_warning(kPrefix));
  return {};
}

Status cmd_cap_rotate(const GlobalOptions& cli, const std::string& cohort) {
  auto s = lock_and_load(cli);
  if (!s) return tl::unexpected(std::move(s.error()));
  cap::CapState& st = s->state;
  auto salt = cap::invite::new_cohort_salt();
  if (!salt) return tl::unexpected(std::move(salt.error()));
  auto now = now_text();
  if (!now) return tl::unexpected(std::move(now.error()));
  if (!cap::rotate_cohort_salt(st.recipients, cohort, std::move(*salt), *now)) {
    return fail(fmt::format("cohort {} not found in {} (known cohorts: {}).", config::quoted(cohort), st.recipients_path,
                            capfront::cohort_list(st.recipients)));
  }
  if (auto ok = cap::validate_recipients(st.recipients, "post-rotate recipients.toml failed validation"); !ok) {
    return ok;
  }
  if (auto ok = cap::write_recipients(st, s->lock); !ok) return ok;
  constexpr std::string_view kPrefix = "[skav cap rotate]";
  write_stderr(fmt::format("{} cohort {} salt rotated (last_rotated={}, URLs unchanged).\n", kPrefix, cohort, *now));
  write_stderr(
      "Next: run `skav build` to re-encrypt every page under the new content key, then invalidate the `/c/*` cache on "
      "your CDN so readers pick up the new ciphertexts.\n");
  write_stderr(cap::no_capability_site_warning(kPrefix));
  return {};
}

Status cmd_cap_sweep(const GlobalOptions& cli) {
  auto s = lock_and_load(cli);
  if (!s) return tl::unexpected(std::move(s.error()));
  cap::CapState& st = s->state;
  auto now = now_text();
  if (!now) return tl::unexpected(std::move(now.error()));
  cap::SweepOutcome swept = cap::sweep_expired_grants(st.grants.grant, *now);
  constexpr std::string_view kPrefix = "[skav cap sweep]";
  if (swept.newly_revoked.empty()) {
    write_stderr(fmt::format("{} no past-expires grants to revoke at {} (active={}, already-revoked-expired={}).\n",
                             kPrefix, *now, swept.active, swept.already_revoked.size()));
    return {};
  }
  if (auto ok = cap::validate_grants(st.grants, st.recipients, "post-sweep grants.toml failed validation"); !ok) {
    return ok;
  }
  if (auto ok = cap::write_grants(st, s->lock); !ok) return ok;
  std::string out = fmt::format("{} revoked {} past-expires grant(s) at {} (active={}, already-revoked-expired={}).\n",
                                kPrefix, swept.newly_revoked.size(), *now, swept.active, swept.already_revoked.size());
  for (const std::string& id : swept.newly_revoked) out += fmt::format("  - {}\n", id);
  out += "Next: run `skav build` to rebuild without the swept recipients, then invalidate the `/c/*` cache on your CDN.\n";
  out += cap::no_capability_site_warning(kPrefix);
  write_stderr(out);
  return {};
}

Status cmd_cap_check(const GlobalOptions& cli, OutputMode mode, bool public_safety) {
  // No build gate stands behind the public-safety audit, so it claims
  // nothing and answers as a verb not built yet.
  if (public_safety) return cap_verb_stub(cli.json, mode == OutputMode::Table, "check --public-safety");
  auto root = cap::resolve_vault_dir(cli.dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  auto st = cap::load_cap_state(*root);
  if (!st) return tl::unexpected(std::move(st.error()));
  auto now = now_text();
  if (!now) return tl::unexpected(std::move(now.error()));
  cap::ExpiryAudit audit = cap::find_expired_grants(st->grants.grant, *now);
  // Under --json one document on standard output; the exit status says
  // the same. Without it the lines stay on standard error, piped or not.
  if (cli.json) {
    json::Value::Array unrevoked;
    for (const cap::ExpiredGrant& g : audit.unrevoked)
      unrevoked.push_back(json::Value(json::Value::Object{{"cohort", g.cohort}, {"expires", g.expires}, {"id", g.id}}));
    json::Value doc(json::Value::Object{{"active", static_cast<std::uint64_t>(audit.active)},
                                        {"at", *now},
                                        {"expired_revoked", static_cast<std::uint64_t>(audit.revoked.size())},
                                        {"ok", audit.unrevoked.empty()},
                                        {"unrevoked", json::Value(std::move(unrevoked))}});
    if (Status printed = print_json_result(doc); !printed) return printed;
    if (audit.unrevoked.empty()) return {};
    return fail(Error::reported(ErrorKind::Failure));
  }
  if (audit.unrevoked.empty()) {
    write_stderr(fmt::format("[skav cap check] OK at {} (active={}, expired-revoked={}).\n", *now, audit.active,
                             audit.revoked.size()));
    return {};
  }
  std::string out = fmt::format(
      "[skav cap check] FAIL at {}: {} expired grant(s) are still active (revoked=false). Run `skav cap sweep` or "
      "`skav cap revoke <id>` to resolve.\n",
      *now, audit.unrevoked.size());
  for (const cap::ExpiredGrant& g : audit.unrevoked) {
    out += fmt::format("  - {}  cohort={}  expires={}\n", g.id, g.cohort, g.expires);
  }
  write_stderr(out);
  return fail(Error::reported(ErrorKind::Failure));
}

namespace {

Status finalise_bound(Locked& s, const std::string& grant_id) {
  cap::CapState& st = s.state;
  auto marked = cap::mark_grant_bound(st.grants.grant, grant_id);
  if (!marked) return fail(fmt::format("grant {} not found in {}.", config::quoted(grant_id), st.grants_path));
  if (auto ok = cap::validate_grants(st.grants, st.recipients, "post-finalise grants.toml failed validation"); !ok) {
    return ok;
  }
  if (auto ok = cap::write_grants(st, s.lock); !ok) return ok;
  constexpr std::string_view kPrefix = "[skav cap finalise]";
  if (marked->was_set) {
    write_stderr(fmt::format("{} grant {} was already bound; grants.toml unchanged.\n", kPrefix, grant_id));
  } else {
    write_stderr(fmt::format("{} grant {} marked bound=true (cohort={}, recipient={}).\n", kPrefix, grant_id,
                             marked->cohort, marked->recipient));
  }
  write_stderr("Reminder: bound=true records operator confirmation of TOFU completion; it is not a cryptographic proof.\n");
  return {};
}

Status finalise_rotate_grant(Locked& s, const std::string& grant_id) {
  namespace inv = cap::invite;
  cap::CapState& st = s.state;
  auto found = std::find_if(st.grants.grant.begin(), st.grants.grant.end(),
                            [&](const config::Grant& g) { return g.id == grant_id; });
  if (found == st.grants.grant.end()) {
    return fail(fmt::format("grant {} not found in {}", config::quoted(grant_id), st.grants_path));
  }
  if (found->mode == config::GrantMode::WebauthnPrf) {
    return fail(fmt::format(
        "grant {} is in {} mode; --rotate-grant only reissues delegated-URL grants (hardened readers re-enrol via "
        "`skav cap invite --via enrol-page`).",
        config::quoted(grant_id), "WebauthnPrf"));
  }
  // Grants do not record the slug they were issued for.
  constexpr std::string_view kSlug = "welcome";
  const std::string cohort_id = found->cohort;
  const std::string old_recipient = found->recipient;
  config::Cohort* cohort = capfront::find_cohort(st.recipients, cohort_id);
  if (!cohort) return fail(fmt::format("cohort {} not found in {}", config::quoted(cohort_id), st.recipients_path));
  if (cohort->mode == config::CohortMode::WebauthnPrf) {
    return fail(fmt::format("cohort {} runs in webauthn-prf mode; --rotate-grant only rotates delegated-URL invites.",
                            config::quoted(cohort_id)));
  }
  const char* site_env = std::getenv("SKAV_CAP_SITE_URL");
  if (!site_env || !text::is_valid_utf8(site_env)) {
    return fail(
        "skav cap finalise --rotate-grant needs a canonical site URL: set SKAV_CAP_SITE_URL=<URL> in the environment "
        "(same convention as `skav cap invite`).");
  }
  auto site = inv::split_site_url(site_env);
  if (!site) return fail("SKAV_CAP_SITE_URL must be of the form <scheme>://<host>");
  auto secret = capfront::cap_secret_from_env(
      "SKAV_CAP_SECRET is not set in the environment; --rotate-grant needs the cohort secret to re-derive the "
      "landing-page path-cap.");
  if (!secret) return tl::unexpected(std::move(secret.error()));
  if (!cohort->salt_stable) {
    return fail(fmt::format(
        "cohort {} has no `salt_stable`; run `skav cap invite` at least once to initialise the cohort before "
        "--rotate-grant.",
        config::quoted(cohort_id)));
  }
  auto path_cap = cap::derivation::derive_path_cap(secret->random, *cohort->salt_stable, cohort_id, kSlug,
                                                   cap::derivation::kPathCapBits);
  if (!path_cap) {
    return fail(Error(path_cap.error().display()).context("failed to derive path-cap from (secret, salt, cohort, slug)"));
  }
  auto pair = inv::generate_recipient_keypair();
  if (!pair) return tl::unexpected(std::move(pair.error()));
  std::string recipient = inv::recipient_string(pair->public_key);
  crypto::SecretBytes key = inv::encode_private_key(pair->private_key);
  auto rendered = cap::url::render_delegated_url(site->scheme, site->host, *path_cap, kSlug, key.text());
  if (!rendered) return fail(Error(rendered.error().display()).context("failed to render delegated cap URL"));
  std::string url = std::move(*rendered);
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { cap::genkey::wipe(s); }
  } wipe_url{url};

  if (auto ok = cap::swap_cohort_pubkey(st.recipients, cohort_id, old_recipient, recipient, grant_id); !ok) {
    return fail(Error(ok.error().display()).context("failed to swap cohort pubkey for reissued grant"));
  }
  if (auto ok = cap::replace_grant_recipient(st.grants.grant, grant_id, recipient); !ok) {
    return fail(Error(ok.error().display()).context("failed to update grant recipient"));
  }
  if (auto ok = cap::validate_recipients(st.recipients, "post-rotate-grant recipients.toml failed validation"); !ok) {
    return ok;
  }
  if (auto ok = cap::validate_grants(st.grants, st.recipients, "post-rotate-grant grants.toml failed validation");
      !ok) {
    return ok;
  }
  if (auto ok = cap::write_recipients(st, s.lock); !ok) return ok;
  if (auto ok = cap::write_grants(st, s.lock); !ok) return ok;

  write_stderr(cap::kSecurityWarning);
  // Written as it stands: growing it for the line feed would leave an
  // unwiped copy of the key behind.
  write_stdout(url);
  write_stdout("\n");
  constexpr std::string_view kPrefix = "[skav cap finalise --rotate-grant]";
  write_stderr(cap::no_capability_site_warning(kPrefix));
  write_stderr(fmt::format(
      "{} reissued invite for grant {} (cohort={}, new recipient={}). Old URL is now inert; bound=false until the "
      "reader re-TOFUs on the new URL.\n",
      kPrefix, grant_id, cohort_id, recipient));
  return {};
}

}  // namespace

Status cmd_cap_finalise(const GlobalOptions& cli, const std::string& grant_id, bool rotate_grant) {
  auto s = lock_and_load(cli);
  if (!s) return tl::unexpected(std::move(s.error()));
  return rotate_grant ? finalise_rotate_grant(*s, grant_id) : finalise_bound(*s, grant_id);
}

}  // namespace skav::main
