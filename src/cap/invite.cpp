/*
 * Turns an invite request into either an enrolment link or a stored grant with its capability URL.
 * issue_invite runs the helpers in order, and an error from one of them ends the run. An Opened
 * carries the lock, the loaded files and the chosen cohort from step to step; the helpers change
 * that state in memory, and record_grant alone replaces the two files, at the end. A failure
 * before those writes therefore drops the new salt, key and grant together.
 */
#include "cap/invite.hpp"

#include "base/text/percent.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/time/time.hpp"
#include "cap/derivation.hpp"
#include "cap/genkey.hpp"
#include "cap/grant_keys.hpp"
#include "cap/state.hpp"
#include "cap/url.hpp"
#include "config/common.hpp"
#include "config/vault_config.hpp"

namespace skav::cap {

namespace keys = grant_keys;

// Each kind returns from the switch, so the empty string after it is reached only by a value
// outside the enum. The minimum is printed from its constant, while "90 days" is written out and
// has to change together with kMaxExpirySeconds.
std::string DurationError::display() const {
  switch (kind) {
    case Kind::Invalid: return fmt::format("invalid --expires value {}: {}", config::quoted(text), reason);
    case Kind::BelowMinimum:
      return fmt::format("--expires {} is below the minimum of {}s", config::quoted(text), kMinExpirySeconds);
    case Kind::AboveMaximum: return fmt::format("--expires {} exceeds the maximum of 90 days", config::quoted(text));
  }
  return {};
}

// Both limits are inclusive: "60s" and "90d" (90 * 86400 = 7776000) pass, while "30s" is
// BelowMinimum and "91d" (7862400) is AboveMaximum. Only Invalid carries a reason, the parser's
// own.
tl::expected<std::uint64_t, DurationError> parse_expiry_duration(std::string_view typed) {
  using K = DurationError::Kind;
  // 3600 is the unit for a number without a suffix: "72" gives 72 * 3600 = 259200 seconds, the
  // same as the default lifetime.
  auto seconds = time::parse_duration_seconds(typed, 3600);
  if (!seconds) return tl::unexpected(DurationError{K::Invalid, std::string(typed), std::string(seconds.error())});
  if (*seconds < kMinExpirySeconds) return tl::unexpected(DurationError{K::BelowMinimum, std::string(typed)});
  if (*seconds > kMaxExpirySeconds) return tl::unexpected(DurationError{K::AboveMaximum, std::string(typed)});
  return *seconds;
}

namespace {

// What the options ask for: the site, the grant's lifetime and its pages.
struct Terms {
  url::SiteUrl site;
  std::uint64_t lifetime = kDefaultExpirySeconds;
  std::string pages;
};

// Runs before the vault is opened, so a bad site URL or lifetime fails without taking the lock. It
// also runs for an enrolment link, which uses only the site.
Result<Terms> read_terms(const InviteRequest& r) {
  auto site = url::parse_site_url(r.site_url.value_or(""));
  if (!site) return tl::unexpected(std::move(site.error()));
  Terms terms{std::move(*site), kDefaultExpirySeconds, r.pages.value_or(std::string(config::kDefaultGrantPages))};
  if (r.expires) {
    auto d = parse_expiry_duration(*r.expires);
    if (!d) {
      return fail(d.error().to_error().context(fmt::format("invalid --expires value {}", config::quoted(*r.expires))));
    }
    terms.lifetime = *d;
  }
  return terms;
}

// The state the invitation reads, locked unless it only reads.
struct Opened {
  // Empty when the request has `via`. record_grant dereferences it unchecked, which holds because
  // issue_invite returns before that call for such requests.
  std::optional<fs::FileLock> lock;
  CapState state;
  config::SkavConfigLens settings;
  // Relies on the cohort keeping its address while the Opened is moved out to the caller; nothing
  // here adds or removes cohorts after the lookup.
  config::Cohort* cohort = nullptr;  // in state.recipients
};

Result<Opened> open_for_invite(const InviteRequest& r) {
  auto root = resolve_vault_dir(r.dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  Opened o;
  // The enrolment link changes nothing, so it reads without the lock.
  if (!r.via) {
    // Taken before the first load, so that no other holder of the lock can change the files
    // between this read and the writes in record_grant.
    auto held = config::lock_cap_state(*root);
    if (!held) return tl::unexpected(std::move(held.error()));
    o.lock = std::move(*held);
  }
  o.state.root = *root;
  o.state.recipients_path = config::join_path(*root, "recipients.toml");
  o.state.grants_path = config::join_path(*root, "grants.toml");
  auto recipients = config::RecipientsFile::load(*root, /*for_invite=*/true);
  if (!recipients) return tl::unexpected(std::move(recipients.error()));
  o.state.recipients = std::move(*recipients);

  auto settings = config::load_access_settings(*root);
  if (!settings) return tl::unexpected(std::move(settings.error()));
  o.settings = std::move(*settings);
  // The settings are first known here, so a split key they do not allow is refused before any salt
  // or key pair is made.
  if (r.split_key && !o.settings.split_key_enabled()) return fail(std::string(config::kSplitKeyRefused));

  // Looked up only after the recipients were moved into o.state, because the pointer must refer to
  // that copy and not to the local one.
  o.cohort = find_cohort(o.state.recipients, r.cohort);
  if (!o.cohort) {
    return fail(fmt::format("cohort {} not found in {} (known cohorts: {})", config::quoted(r.cohort),
                            o.state.recipients_path, cohort_list(o.state.recipients)));
  }
  return o;
}

// Needs r.via set. The cohort is percent-encoded so that it stays one query value: "a&b" becomes
// "a%26b".
Result<EnrolmentLink> enrolment_link(const InviteRequest& r, const url::SiteUrl& site) {
  if (*r.via != "enrol-page")
    return fail(fmt::format("--via only accepts `enrol-page` today; got {}.", config::quoted(*r.via)));
  if (r.split_key) return fail("--split-key has no effect with --via enrol-page (hardened mode)");
  if (r.recipient) return fail("--recipient and --via are mutually exclusive");
  return EnrolmentLink{fmt::format("{}://{}/enroll.html?cohort={}", site.scheme, site.host,
                                   text::percent_encode(r.cohort, text::Keep::unreserved))};
}

// The landing page's path-cap, the cohort's stable salt made first if it
// has none.
Result<std::string> landing_path_cap(const InviteRequest& r, config::Cohort& cohort) {
  auto secret = genkey::secret_from_env("SKAV_CAP_SECRET is not set in the environment; run `skav cap genkey` first");
  if (!secret) return tl::unexpected(std::move(secret.error()));
  // The new salt is set only in memory and reaches recipients.toml through record_grant. It has to
  // be kept, since a different salt would give the same cohort and slug a different path-cap on
  // the next invite.
  if (!cohort.salt_stable) {
    auto salt = keys::new_cohort_salt();
    if (!salt) return tl::unexpected(std::move(salt.error()));
    cohort.salt_stable = std::move(*salt);
  }
  auto path_cap =
      derivation::derive_path_cap(secret->random, *cohort.salt_stable, r.cohort, r.slug, derivation::kPathCapBits);
  if (!path_cap)
    return fail(path_cap.error().to_error().context("failed to derive path-cap from (secret, salt, cohort, slug)"));
  return std::move(*path_cap);
}

// The reader's capability URL and recipient: a key pair made here (its
// private key, or one half of it, in the fragment), or the reader's own
// recipient with a bare URL.
struct ReaderUrl {
  crypto::SecretBytes url;
  std::string recipient;
  crypto::SecretBytes half2;  // split keys only
};

Result<ReaderUrl> reader_url(const InviteRequest& r, const config::Cohort& cohort, const url::SiteUrl& site,
                             const std::string& path_cap) {
  ReaderUrl out;
  if (r.recipient) {
    if (r.split_key) return fail("--split-key has no effect with --recipient (hardened mode)");
    // A string shorter than the prefix compares unequal and is refused as well. Only the prefix is
    // tested at this point.
    if (r.recipient->compare(0, keys::kRecipientPrefix.size(), keys::kRecipientPrefix) != 0) {
      return fail("--recipient must carry the `age-recipient-v1:` prefix");
    }
    auto rendered = url::render_cap_url(site.scheme, site.host, path_cap, r.slug);
    if (!rendered) return fail(rendered.error().to_error().context("failed to render hardened cap URL"));
    out.url = crypto::SecretBytes(*rendered);
    out.recipient = *r.recipient;
    return out;
  }
  // Reached only without --recipient. Going on would make the key pair here, while a cohort in
  // this mode expects the key to come from the reader.
  if (cohort.mode == config::CohortMode::WebauthnPrf) {
    return fail(fmt::format(
        "cohort {} is configured for webauthn-prf (hardened) mode; pass --recipient <pubkey> or --via enrol-page",
        config::quoted(r.cohort)));
  }
  auto pair = keys::generate_recipient_keypair();
  if (!pair) return tl::unexpected(std::move(pair.error()));
  out.recipient = keys::recipient_string(pair->public_key);
  crypto::SecretBytes fragment_key;  // "#k=" or "#k1="
  Result<std::string> rendered;
  // With a split key, half1 goes into the fragment and half2 is set aside for the second channel,
  // so the URL alone does not hold the whole private key. Otherwise the fragment carries all of
  // it.
  if (r.split_key) {
    auto halves = keys::split_private_key(pair->private_key);
    if (!halves) return tl::unexpected(std::move(halves.error()));
    fragment_key = std::move(halves->half1);
    out.half2 = std::move(halves->half2);
    auto made = url::render_split_key_url(site.scheme, site.host, path_cap, r.slug, fragment_key.text());
    if (!made) return fail(made.error().to_error().context("failed to render split-key cap URL"));
    rendered = std::move(*made);
  } else {
    fragment_key = keys::encode_private_key(pair->private_key);
    auto made = url::render_delegated_url(site.scheme, site.host, path_cap, r.slug, fragment_key.text());
    if (!made) return fail(made.error().to_error().context("failed to render delegated cap URL"));
    rendered = std::move(*made);
  }
  // The rendered text contains key material in an ordinary string, so it is wiped once the
  // SecretBytes has its copy. The bare URL above holds no key and needs no wipe.
  out.url = crypto::SecretBytes(*rendered);
  genkey::wipe(*rendered);
  return out;
}

// The recipient added to its cohort, the grant to grants.toml, both
// checked, then both files replaced under the lock.
Result<std::string> record_grant(const InviteRequest& r, Opened& o, const Terms& terms, const std::string& recipient) {
  config::Cohort& cohort = *o.cohort;
  // A recipient already in the cohort is not added twice; inviting the same one again still
  // creates another grant.
  if (std::find(cohort.pubkeys.begin(), cohort.pubkeys.end(), recipient) == cohort.pubkeys.end()) {
    cohort.pubkeys.push_back(recipient);
  }
  if (auto ok = validate_recipients(o.state.recipients, "post-update recipients.toml failed validation"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  auto grants = config::GrantsFile::load(o.state.root);
  if (!grants) return tl::unexpected(std::move(grants.error()));
  o.state.grants = std::move(*grants);

  // One clock reading serves both timestamps, so they lie exactly one lifetime apart: with the
  // default 259200 seconds, a grant created at noon UTC on the 1st expires at noon UTC on the 4th.
  const auto now = static_cast<std::int64_t>(time::unix_seconds_now());
  auto id = keys::new_grant_id();
  if (!id) return tl::unexpected(std::move(id.error()));
  config::Grant grant;
  grant.id = *id;
  grant.cohort = r.cohort;
  grant.recipient = recipient;
  // The mode records where the key came from: the reader's own recipient, or a pair made by
  // reader_url. reissue_grant later refuses the first kind.
  grant.mode = r.recipient ? config::GrantMode::WebauthnPrf : config::GrantMode::DelegatedUrl;
  grant.bound = false;
  grant.name = r.name;
  grant.created = time::utc_timestamp(now);
  grant.expires = time::utc_timestamp(now + static_cast<std::int64_t>(terms.lifetime));
  grant.revoked = false;
  grant.pages = terms.pages;
  o.state.grants.grant.push_back(std::move(grant));
  if (auto ok = validate_grants(o.state.grants, o.state.recipients, "post-update grants.toml failed validation"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  // Recipients are written first: if the grants write then fails, the cohort holds a pubkey
  // without a grant, not a grant whose recipient the cohort lacks.
  if (auto ok = write_recipients(o.state, *o.lock); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = write_grants(o.state, *o.lock); !ok) return tl::unexpected(std::move(ok.error()));
  return std::move(*id);
}

}  // namespace

// The URL is returned only after record_grant has stored the grant, so a caller does not get to
// show one that was never recorded.
Result<Invitation> issue_invite(const InviteRequest& r) {
  auto terms = read_terms(r);
  if (!terms) return tl::unexpected(std::move(terms.error()));
  auto opened = open_for_invite(r);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  // Leaves before landing_path_cap, so a link needs no SKAV_CAP_SECRET and makes no salt.
  if (r.via) {
    auto link = enrolment_link(r, terms->site);
    if (!link) return tl::unexpected(std::move(link.error()));
    return Invitation(std::move(*link));
  }
  auto path_cap = landing_path_cap(r, *opened->cohort);
  if (!path_cap) return tl::unexpected(std::move(path_cap.error()));
  auto reader = reader_url(r, *opened->cohort, terms->site, *path_cap);
  if (!reader) return tl::unexpected(std::move(reader.error()));
  auto id = record_grant(r, *opened, *terms, reader->recipient);
  if (!id) return tl::unexpected(std::move(id.error()));
  IssuedGrant issued{std::move(reader->url), {}, std::move(*id), opened->state.grants_path};
  // half2 is filled only for split keys. The instructions quote it, so their plain string is wiped
  // after being copied.
  if (r.split_key) {
    std::string lines = config::split_key_instructions(opened->settings.second_factor(), reader->half2.text());
    issued.split_key_lines = crypto::SecretBytes(lines);
    genkey::wipe(lines);
  }
  return Invitation(std::move(issued));
}

}  // namespace skav::cap
