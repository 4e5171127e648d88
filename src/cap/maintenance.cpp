/*
 * Changes or audits the grants, cohorts and signing key of an existing vault. The writing
 * functions share one path: lock_and_load takes the lock and reads both files, the change is made
 * in memory, the result is validated, and only then is a file replaced. An error at any step
 * before the write returns with the files untouched. check_expiry is the exception, as it reads
 * without the lock and writes nothing. reissue_grant is the one function that writes both files.
 */
#include "cap/maintenance.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "base/time/time.hpp"
#include "cap/derivation.hpp"
#include "cap/genkey.hpp"
#include "cap/grant_keys.hpp"
#include "cap/state.hpp"
#include "cap/url.hpp"
#include "config/common.hpp"

namespace skav::cap {

namespace {

// Keeps the lock beside the state it protects: a function holds this as a local until it returns,
// so the lock spans the read, the change and the write. The write helpers are handed the lock too.
struct Locked {
  fs::FileLock lock;
  CapState state;
};

Result<Locked> lock_and_load(const std::string& dir) {
  auto root = resolve_vault_dir(dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  // The lock comes before the load. In the other order, another writer could replace the files
  // after this read, and the later write would undo its change.
  auto lock = config::lock_cap_state(*root);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  auto state = load_cap_state(*root);
  if (!state) return tl::unexpected(std::move(state.error()));
  return Locked{std::move(*lock), std::move(*state)};
}

// Callers take this once and reuse the string, so the time applied to the state and the time
// reported are the same.
std::string now_text() { return time::utc_timestamp(static_cast<std::int64_t>(time::unix_seconds_now())); }

// A string that holds key material, wiped however the function leaves.
struct WipeOnExit {
  // A reference, so the string must outlive this object. Declaring the guard after the string
  // ensures that, since locals are destroyed in reverse order.
  std::string& s;
  ~WipeOnExit() { genkey::wipe(s); }
};

}  // namespace

// An unknown id fails before anything is written. Validation covers the whole grants list together
// with the recipients, so a problem in another entry can also stop the revocation.
Result<MarkedGrant> revoke_grant(const std::string& dir, std::string_view grant_id) {
  auto s = lock_and_load(dir);
  if (!s) return tl::unexpected(std::move(s.error()));
  CapState& st = s->state;
  auto marked = mark_grant_revoked(st.grants.grant, grant_id);
  if (!marked) {
    return fail(fmt::format("grant {} not found in {}; the issued grants are the [[grant]] entries of that file.",
                            config::quoted(grant_id), st.grants_path));
  }
  if (auto ok = validate_grants(st.grants, st.recipients, "post-revoke grants.toml failed validation"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = write_grants(st, s->lock); !ok) return tl::unexpected(std::move(ok.error()));
  return std::move(*marked);
}

// Writes only recipients.toml. The salt is made before the cohort is looked up, so for an unknown
// cohort it is simply dropped and the error lists the known names.
Result<Rotated> rotate_cohort(const std::string& dir, std::string_view cohort) {
  auto s = lock_and_load(dir);
  if (!s) return tl::unexpected(std::move(s.error()));
  CapState& st = s->state;
  auto salt = grant_keys::new_cohort_salt();
  if (!salt) return tl::unexpected(std::move(salt.error()));
  const std::string now = now_text();
  // The same `now` is stored with the salt and returned in Rotated, so the printed time is the one
  // handed to the change.
  if (!rotate_cohort_salt(st.recipients, cohort, std::move(*salt), now)) {
    return fail(fmt::format("cohort {} not found in {} (known cohorts: {}).", config::quoted(cohort),
                            st.recipients_path, cohort_list(st.recipients)));
  }
  if (auto ok = validate_recipients(st.recipients, "post-rotate recipients.toml failed validation"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = write_recipients(st, s->lock); !ok) return tl::unexpected(std::move(ok.error()));
  return Rotated{now};
}

// Marks every newly expired grant in one pass and stores them with a single write, so a failed
// validation revokes none of them on disk.
Result<Swept> sweep_grants(const std::string& dir) {
  auto s = lock_and_load(dir);
  if (!s) return tl::unexpected(std::move(s.error()));
  CapState& st = s->state;
  const std::string now = now_text();
  Swept swept;
  swept.outcome = sweep_expired_grants(st.grants.grant, now);
  swept.at = now;
  // With nothing newly revoked, the function returns before validation and the write, leaving
  // grants.toml as it is. The outcome is still handed back for the verb to report.
  if (swept.outcome.newly_revoked.empty()) return swept;
  if (auto ok = validate_grants(st.grants, st.recipients, "post-sweep grants.toml failed validation"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = write_grants(st, s->lock); !ok) return tl::unexpected(std::move(ok.error()));
  return swept;
}

// Works on a snapshot: a writer may replace the files during or after the load, so the audit
// speaks only for what was read. Use sweep_grants to act on expiry, since it reads again under the
// lock.
Result<ExpiryCheck> check_expiry(const std::string& dir) {
  auto root = resolve_vault_dir(dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  auto st = load_cap_state(*root);
  if (!st) return tl::unexpected(std::move(st.error()));
  const std::string now = now_text();
  ExpiryCheck check;
  check.audit = find_expired_grants(st->grants.grant, now);
  check.at = now;
  return check;
}

// Follows the same steps as revoke_grant but sets the bound mark. The marked grant is returned
// only after the write has succeeded.
Result<MarkedGrant> finalise_bound(const std::string& dir, std::string_view grant_id) {
  auto s = lock_and_load(dir);
  if (!s) return tl::unexpected(std::move(s.error()));
  CapState& st = s->state;
  auto marked = mark_grant_bound(st.grants.grant, grant_id);
  if (!marked) return fail(fmt::format("grant {} not found in {}.", config::quoted(grant_id), st.grants_path));
  if (auto ok = validate_grants(st.grants, st.recipients, "post-finalise grants.toml failed validation"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = write_grants(st, s->lock); !ok) return tl::unexpected(std::move(ok.error()));
  return std::move(*marked);
}

namespace {

// The cohort of a delegated-URL grant that --rotate-grant may reissue.
Result<config::Cohort*> reissuable_cohort(CapState& st, const config::Grant& grant) {
  if (grant.mode == config::GrantMode::WebauthnPrf) {
    return fail(fmt::format(
        "grant {} is in {} mode; --rotate-grant only reissues delegated-URL grants (hardened readers re-enrol via "
        "`skav cap invite --via enrol-page`).",
        config::quoted(grant.id), "WebauthnPrf"));
  }
  config::Cohort* cohort = find_cohort(st.recipients, grant.cohort);
  if (!cohort) return fail(fmt::format("cohort {} not found in {}", config::quoted(grant.cohort), st.recipients_path));
  if (cohort->mode == config::CohortMode::WebauthnPrf) {
    return fail(fmt::format("cohort {} runs in webauthn-prf mode; --rotate-grant only rotates delegated-URL invites.",
                            config::quoted(grant.cohort)));
  }
  return cohort;
}

// SKAV_CAP_SITE_URL as --rotate-grant reads it.
Result<url::SiteUrl> site_url_from_env() {
  const char* site_env = std::getenv("SKAV_CAP_SITE_URL");
  // A value that is not valid UTF-8 gets the same message as an unset one. The null test must come
  // first, because the text check needs a string.
  if (!site_env || !text::is_valid_utf8(site_env)) {
    return fail(
        "skav cap finalise --rotate-grant needs a canonical site URL: set SKAV_CAP_SITE_URL=<URL> in the environment "
        "(same convention as `skav cap invite`).");
  }
  auto site = url::split_site_url(site_env);
  if (!site) return fail("SKAV_CAP_SITE_URL must be of the form <scheme>://<host>");
  return std::move(*site);
}

}  // namespace

// Keeps the grant id and replaces the reader's key pair. All inputs, meaning the grant, cohort,
// site, secret and salt, are checked before the new pair is made, and both files are validated
// before either is written.
Result<Reissued> reissue_grant(const std::string& dir, std::string_view grant_id) {
  auto s = lock_and_load(dir);
  if (!s) return tl::unexpected(std::move(s.error()));
  CapState& st = s->state;
  auto found = std::find_if(st.grants.grant.begin(), st.grants.grant.end(),
                            [&](const config::Grant& g) { return g.id == grant_id; });
  if (found == st.grants.grant.end()) {
    return fail(fmt::format("grant {} not found in {}", config::quoted(grant_id), st.grants_path));
  }
  auto cohort = reissuable_cohort(st, *found);
  if (!cohort) return tl::unexpected(std::move(cohort.error()));
  // Grants do not record the slug they were issued for.
  constexpr std::string_view kSlug = "welcome";
  // Copied out of the grant because replace_grant_recipient changes that entry, while the old
  // recipient is needed for the swap and the cohort name for the result.
  const std::string cohort_id = found->cohort;
  const std::string old_recipient = found->recipient;
  auto site = site_url_from_env();
  if (!site) return tl::unexpected(std::move(site.error()));
  auto secret = genkey::secret_from_env(
      "SKAV_CAP_SECRET is not set in the environment; --rotate-grant needs the cohort secret to re-derive the "
      "landing-page path-cap.");
  if (!secret) return tl::unexpected(std::move(secret.error()));
  // invite makes a missing salt, but here it is an error: a fresh salt would lead to a path-cap
  // that no earlier invite of this cohort has used.
  if (!(*cohort)->salt_stable) {
    return fail(fmt::format(
        "cohort {} has no `salt_stable`; run `skav cap invite` at least once to initialise the cohort before "
        "--rotate-grant.",
        config::quoted(cohort_id)));
  }
  // Takes the same inputs as an invite. With the secret and salt unchanged, an invite for this
  // slug gave the same path-cap, and only the key in the fragment is new.
  auto path_cap =
      derivation::derive_path_cap(secret->random, *(*cohort)->salt_stable, cohort_id, kSlug, derivation::kPathCapBits);
  if (!path_cap) {
    return fail(path_cap.error().to_error().context("failed to derive path-cap from (secret, salt, cohort, slug)"));
  }
  auto pair = grant_keys::generate_recipient_keypair();
  if (!pair) return tl::unexpected(std::move(pair.error()));
  std::string recipient = grant_keys::recipient_string(pair->public_key);
  crypto::SecretBytes key = grant_keys::encode_private_key(pair->private_key);
  auto rendered = url::render_delegated_url(site->scheme, site->host, *path_cap, kSlug, key.text());
  if (!rendered) return fail(rendered.error().to_error().context("failed to render delegated cap URL"));
  // Covers every return below, including the errors. On success the returned SecretBytes is built
  // first, and the plain string is wiped after that.
  WipeOnExit wipe_url{*rendered};

  // The swap puts the new pubkey in the cohort and the next step gives the grant the same
  // recipient. Both are needed, or the two files would disagree about this reader's key.
  if (auto ok = swap_cohort_pubkey(st.recipients, cohort_id, old_recipient, recipient, grant_id); !ok) {
    return fail(ok.error().to_error().context("failed to swap cohort pubkey for reissued grant"));
  }
  if (auto ok = replace_grant_recipient(st.grants.grant, grant_id, recipient); !ok) {
    return fail(ok.error().to_error().context("failed to update grant recipient"));
  }
  if (auto ok = validate_recipients(st.recipients, "post-rotate-grant recipients.toml failed validation"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = validate_grants(st.grants, st.recipients, "post-rotate-grant grants.toml failed validation"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = write_recipients(st, s->lock); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = write_grants(st, s->lock); !ok) return tl::unexpected(std::move(ok.error()));
  return Reissued{crypto::SecretBytes(*rendered), cohort_id, std::move(recipient)};
}

// Replaces the vault's signing pubkey in recipients.toml. The private half goes only into the
// returned value and is not stored here, so the caller has to hand it on; if validation or the
// write fails, it is dropped and the old pubkey stays in the file.
Result<NewSigningKey> rotate_signing_key(const std::string& dir) {
  auto s = lock_and_load(dir);
  if (!s) return tl::unexpected(std::move(s.error()));
  CapState& st = s->state;

  auto pair = crypto::ed25519_generate();
  if (!pair) return tl::unexpected(std::move(pair.error()));
  NewSigningKey key;
  key.public_key = genkey::signing_pubkey_string(pair->public_key);
  // The seed is read before secret_key is cleared below. Its base64 text passes through an
  // ordinary string, which is wiped as soon as the SecretBytes has its copy.
  std::string seed_text = crypto::base64_encode(pair->seed(), crypto::Padding::With);
  key.signing_key = crypto::SecretBytes(seed_text);
  genkey::wipe(seed_text);
  pair->secret_key.clear();

  st.recipients.vault.signing_pubkey = key.public_key;
  if (auto ok = validate_recipients(st.recipients, "post-rotate-signing-key recipients.toml failed validation"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = write_recipients(st, s->lock); !ok) return tl::unexpected(std::move(ok.error()));
  key.recipients_path = st.recipients_path;
  return key;
}

}  // namespace skav::cap
