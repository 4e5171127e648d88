// `cap invite`: one grant with its capability URL, or the enrolment link.
#include <algorithm>

#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/output.hpp"
#include "cap/derivation.hpp"
#include "cap/genkey.hpp"
#include "cap/invite.hpp"
#include "cap/messages.hpp"
#include "cap/state.hpp"
#include "cap/url.hpp"
#include "config/common.hpp"
#include "config/vault_config.hpp"
#include "main/cap/cap_commands.hpp"
#include "main/cap/common.hpp"

namespace skav::main {

namespace {

// Both the warning about a missing capability site and the closing grant line start with this
// text.
constexpr std::string_view kInvitePrefix = "[skav cap invite]";

// The key material of the URL, wiped when the invitation is done.
struct KeyMaterial {
  crypto::SecretBytes fragment_key;  // "#k=" or "#k1="
  crypto::SecretBytes half2;         // split keys only
};

// A template because the derivation and URL renderers report through error types that share
// display() but need not be one type; the display text becomes an Error and the caller's context
// is wrapped around it.
template <class E>
Error url_error(const E& e, std::string_view context) {
  return Error(e.display()).context(std::string(context));
}

}  // namespace

// Works on an in-memory copy of both TOML files and writes them only after each has passed
// validation, so a refused option, a bad cohort or a failed key step returns with nothing stored.
// The URL is printed last, after both writes succeeded, so a reader is not handed a link whose
// grant was not recorded.
Status cmd_cap_invite(const GlobalOptions& cli, const cmd::cap::Invite& a) {
  namespace inv = cap::invite;

  // A missing site URL is passed on as empty text, so parse_site_url decides that case along with
  // malformed ones.
  auto site = inv::parse_site_url(a.site_url.value_or(""));
  if (!site) return tl::unexpected(std::move(site.error()));

  std::uint64_t lifetime = inv::kDefaultExpirySeconds;
  if (a.expires) {
    auto d = inv::parse_expiry_duration(*a.expires);
    if (!d) {
      // The error quotes the text as typed, because the parsed duration does not exist at this
      // point.
      return fail(Error(d.error().display()).context(fmt::format("invalid --expires value {}", config::quoted(*a.expires))));
    }
    lifetime = *d;
  }
  std::string pages = a.pages.value_or(std::string(config::kDefaultGrantPages));

  auto root = cap::resolve_vault_dir(cli.dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  // The enrolment link changes nothing, so it reads without the lock.
  std::optional<fs::FileLock> lock;
  // The lock is taken before either file is loaded and held until the function returns, so
  // loading, changing and writing form one step for other holders of the same lock. Only the --via
  // path leaves it empty, and that path returns before the lock is dereferenced for the writes.
  if (!a.via) {
    auto held = config::lock_cap_state(*root);
    if (!held) return tl::unexpected(std::move(held.error()));
    lock = std::move(*held);
  }

  cap::CapState state;
  state.root = *root;
  state.recipients_path = config::join_path(*root, "recipients.toml");
  state.grants_path = config::join_path(*root, "grants.toml");
  auto recipients = config::RecipientsFile::load(*root, /*for_invite=*/true);
  if (!recipients) return tl::unexpected(std::move(recipients.error()));
  state.recipients = std::move(*recipients);

  auto settings = config::load_access_settings(*root);
  if (!settings) return tl::unexpected(std::move(settings.error()));
  // Checked before any key is made. The settings stay alive to the end, because the split-key
  // instructions need the second factor from them.
  if (a.split_key && !settings->split_key_enabled()) return fail(std::string(config::kSplitKeyRefused));

  // The result points into state.recipients, so the salt and pubkey set through it below are what
  // validation sees and write_recipients stores. Replacing state.recipients after this line would
  // leave the pointer dangling.
  config::Cohort* cohort = capfront::find_cohort(state.recipients, a.cohort);
  if (!cohort) {
    return fail(fmt::format("cohort {} not found in {} (known cohorts: {})", config::quoted(a.cohort), state.recipients_path,
                            capfront::cohort_list(state.recipients)));
  }

  // This branch makes no key and no grant. It runs after the cohort lookup, so an unknown cohort
  // is refused here too, and before the secret is read, so it works without SKAV_CAP_SECRET.
  if (a.via) {
    if (*a.via != "enrol-page") return fail(fmt::format("--via only accepts `enrol-page` today; got {}.", config::quoted(*a.via)));
    if (a.split_key) return fail("--split-key has no effect with --via enrol-page (hardened mode)");
    if (a.recipient) return fail("--recipient and --via are mutually exclusive");
    write_stderr(cap::kSecurityWarning);
    // Only the link goes to standard output; the warning and the next steps go to standard error.
    // The cohort name is free text inside a query string, hence the encoding.
    write_stdout(fmt::format("{}://{}/enroll.html?cohort={}\n", site->scheme, site->host, inv::percent_encode(a.cohort)));
    write_stderr(cap::no_capability_site_warning(kInvitePrefix));
    write_stderr("After the reader sends back their `age-recipient-v1:` pubkey, re-run:\n");
    write_stderr(fmt::format("  skav cap invite {} --cohort {} --recipient <pubkey>\n", config::quoted(a.name), a.cohort));
    return {};
  }

  auto secret = capfront::cap_secret_from_env("SKAV_CAP_SECRET is not set in the environment; run `skav cap genkey` first");
  if (!secret) return tl::unexpected(std::move(secret.error()));

  // A salt is made only for a cohort that has none. An existing one is kept, because the path-cap
  // is derived from it and a fresh salt would give later invitations a different input. The new
  // salt is stored along with the pubkey by write_recipients.
  if (!cohort->salt_stable) {
    auto salt = inv::new_cohort_salt();
    if (!salt) return tl::unexpected(std::move(salt.error()));
    cohort->salt_stable = std::move(*salt);
  }
  auto path_cap = cap::derivation::derive_path_cap(secret->random, *cohort->salt_stable, a.cohort, a.slug,
                                                   cap::derivation::kPathCapBits);
  if (!path_cap) return fail(url_error(path_cap.error(), "failed to derive path-cap from (secret, salt, cohort, slug)"));

  std::string url;
  std::string recipient;
  // Declared outside the branches because half2 is needed again after the URL has been printed.
  KeyMaterial keys;
  // Without --recipient the key pair is made here and its private part travels in the URL. With
  // --recipient the reader already holds the private key, so the URL is rendered without one.
  if (!a.recipient) {
    if (cohort->mode == config::CohortMode::WebauthnPrf) {
      return fail(fmt::format(
          "cohort {} is configured for webauthn-prf (hardened) mode; pass --recipient <pubkey> or --via enrol-page",
          config::quoted(a.cohort)));
    }
    auto pair = inv::generate_recipient_keypair();
    if (!pair) return tl::unexpected(std::move(pair.error()));
    recipient = inv::recipient_string(pair->public_key);
    if (a.split_key) {
      // The first half goes into the URL fragment and the second is printed apart from it, so the
      // URL alone does not carry both halves.
      auto halves = inv::split_private_key(pair->private_key);
      if (!halves) return tl::unexpected(std::move(halves.error()));
      keys.fragment_key = std::move(halves->half1);
      keys.half2 = std::move(halves->half2);
      auto rendered = cap::url::render_split_key_url(site->scheme, site->host, *path_cap, a.slug,
                                                     keys.fragment_key.text());
      if (!rendered) return fail(url_error(rendered.error(), "failed to render split-key cap URL"));
      url = std::move(*rendered);
    } else {
      keys.fragment_key = inv::encode_private_key(pair->private_key);
      auto rendered = cap::url::render_delegated_url(site->scheme, site->host, *path_cap, a.slug,
                                                     keys.fragment_key.text());
      if (!rendered) return fail(url_error(rendered.error(), "failed to render delegated cap URL"));
      url = std::move(*rendered);
    }
  } else {
    if (a.split_key) return fail("--split-key has no effect with --recipient (hardened mode)");
    // compare() clamps the length to the text it has, so a value shorter than the prefix, such as
    // "age", compares unequal and is refused rather than read past its end.
    if (a.recipient->compare(0, inv::kRecipientPrefix.size(), inv::kRecipientPrefix) != 0) {
      return fail("--recipient must carry the `age-recipient-v1:` prefix");
    }
    auto rendered = cap::url::render_cap_url(site->scheme, site->host, *path_cap, a.slug);
    if (!rendered) return fail(url_error(rendered.error(), "failed to render hardened cap URL"));
    url = std::move(*rendered);
    recipient = *a.recipient;
  }
  // The URL holds the reader's key from here on.
  struct WipeOnExit {
    std::string& s;
    // Declared after url, this guard is destroyed before it, so the text is still there to wipe.
    // It also covers the error returns below, not just the successful end.
    ~WipeOnExit() { cap::genkey::wipe(s); }
  } wipe_url{url};

  // Inviting the same --recipient again adds no second pubkey entry, though a new grant is still
  // appended below.
  if (std::find(cohort->pubkeys.begin(), cohort->pubkeys.end(), recipient) == cohort->pubkeys.end()) {
    cohort->pubkeys.push_back(recipient);
  }
  // Runs on the changed copy, so a failure here leaves recipients.toml as it was on disk.
  if (auto ok = cap::validate_recipients(state.recipients, "post-update recipients.toml failed validation"); !ok) {
    return ok;
  }

  auto grants = config::GrantsFile::load(*root);
  if (!grants) return tl::unexpected(std::move(grants.error()));
  state.grants = std::move(*grants);

  auto now = capfront::unix_now();
  if (!now) return tl::unexpected(std::move(now.error()));
  auto id = inv::new_grant_id();
  if (!id) return tl::unexpected(std::move(id.error()));
  config::Grant grant;
  grant.id = *id;
  grant.cohort = a.cohort;
  grant.recipient = recipient;
  // The mode follows from who made the key: a supplied recipient gives WebauthnPrf, a pair
  // generated here gives DelegatedUrl.
  grant.mode = a.recipient ? config::GrantMode::WebauthnPrf : config::GrantMode::DelegatedUrl;
  grant.bound = false;
  grant.name = a.name;
  grant.created = inv::format_utc_timestamp(*now);
  // Both timestamps come from the one clock reading, so they differ by exactly the lifetime: with
  // now at 1000 and a lifetime of 3600, the expiry is formatted from 4600.
  grant.expires = inv::format_utc_timestamp(*now + static_cast<std::int64_t>(lifetime));
  grant.revoked = false;
  grant.pages = pages;
  state.grants.grant.push_back(std::move(grant));
  // The grants are checked against the updated recipients, so the pubkey and cohort changes above
  // must already be in place.
  if (auto ok = cap::validate_grants(state.grants, state.recipients, "post-update grants.toml failed validation"); !ok) {
    return ok;
  }

  // Recipients go first; if that write fails, the function returns before grants.toml is touched
  // and no URL is printed.
  if (auto ok = cap::write_recipients(state, *lock); !ok) return ok;
  if (auto ok = cap::write_grants(state, *lock); !ok) return ok;

  // The warning on standard error, so that `URL=$(skav cap invite ...)`
  // takes the URL alone.
  write_stderr(cap::kSecurityWarning);
  // Written as it stands: growing it for the line feed would leave an
  // unwiped copy of the key behind.
  write_stdout(url);
  write_stdout("\n");
  write_stderr(cap::no_capability_site_warning(kInvitePrefix));
  if (a.split_key) {
    std::string lines = config::split_key_instructions(settings->second_factor(), keys.half2.text());
    write_stdout(lines);
    // The instructions contain the second key half in an ordinary string, which does not clear
    // itself, so it is wiped by hand once written.
    cap::genkey::wipe(lines);
  }
  write_stderr(fmt::format("{} grant id: {} (stored in {})\n", kInvitePrefix, *id, state.grants_path));
  return {};
}

}  // namespace skav::main
