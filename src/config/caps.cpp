/*
 * Reads, checks and writes back three TOML state files of a vault: the recipients roster, the
 * grants and the store of used pairing phrases. Each load goes through one text reader that tells
 * a missing file from an unreadable one, then through a TOML parser; what a missing file means is
 * decided per file. The roster is validated both on load and on save, the grants only on save,
 * against a set of cohort ids the caller passes in. A change runs in a fixed order: take the lock,
 * load, edit the records, then save with that same lock as proof that it is held.
 */
#include "config/caps.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/crypto/crypto.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/utf8.hpp"
#include "base/toml/writer.hpp"
#include "config/common.hpp"
#include "types/state_dir.hpp"

namespace skav::config {

namespace {

// These spellings must stay equal to the names in the toml_shape enumerations of the header; a
// mode written under another name would not be read back.
std::string_view mode_name(GrantMode m) { return m == GrantMode::WebauthnPrf ? "webauthn-prf" : "delegated-url"; }
std::string_view mode_name(CohortMode m) { return m == CohortMode::WebauthnPrf ? "webauthn-prf" : "delegated-url"; }

// Holds both the lock file and the nonce store, so the lock taken in lock_cap_state sits beside
// one of the files it guards.
std::string caps_dir(const std::string& vault_root) { return join_path(types::state_dir(vault_root), "caps"); }

// The file's text, or none when it does not exist; an unreadable or
// non-UTF-8 file is an error naming the path.
Result<std::optional<std::string>> read_state_text(const std::string& path) {
  // Two layers: the outer result is a failed read, the inner optional is a file that is not there.
  // Callers must test both before they use the text.
  auto bytes = fs::read_state_file(path);
  if (!bytes) return fail(bytes.error());
  if (*bytes && !text::is_valid_utf8(**bytes)) {
    return fail(Error(std::string(text::kNotUtf8)).context("failed to read " + path));
  }
  return bytes;
}

// Lower-case ASCII letters, digits and hyphens, with no hyphen in first place: "team-1" passes,
// while "-team", "Team" and the empty id do not.
bool is_cohort_id(std::string_view id) {
  if (id.empty()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The directory is made before the lock is acquired because the lock file lies inside it. The
// returned lock is what the save methods ask for as `held`, so the caller keeps it from before the
// load until after the save.
Result<fs::FileLock> lock_cap_state(const std::string& vault_root) {
  std::string dir = caps_dir(vault_root);
  auto made = types::create_state_dirs(vault_root, dir, 0700);
  if (!made) return fail(std::move(made.error()).context("creating " + dir));
  return fs::FileLock::acquire(join_path(dir, ".lock"), fs::FileLock::Mode::Exclusive);
}

// Checks the form only, so a month of 99 passes. The fixed part has 19 characters and the final
// "Z" makes 20, the shortest length accepted; anything between the two must be a fraction.
bool is_cap_timestamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // The length test comes first so that the loop below can index all 19 positions and the substr
  // length after it cannot wrap below zero.
  if (s.size() < kShape.size() + 1 || s.back() != 'Z') return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // A "d" in the shape stands for a digit; every other character of the shape, including "T",
    // must match literally.
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  // What lies between the seconds and the "Z": for an ending of "00Z" it is empty, for "00.25Z" it
  // is ".25". A lone "." is refused, since at least one digit has to follow it.
  std::string_view rest = s.substr(kShape.size(), s.size() - kShape.size() - 1);
  if (rest.empty()) return true;
  if (rest[0] != '.' || rest.size() < 2) return false;
  return std::all_of(rest.begin() + 1, rest.end(), ascii_digit);
}

// --- recipients -------------------------------------------------------------------------

toml::Result<RecipientsFile> RecipientsFile::from_toml(std::string_view text) {
  return toml::from_toml<RecipientsFile>(text);
}

// Goes further than from_toml, which only maps the text to records. A syntax or shape failure
// becomes Kind::Toml; a well-formed roster that breaks a rule keeps the kind validate gave it.
tl::expected<RecipientsFile, RecipientsError> RecipientsFile::parse(std::string_view text) {
  auto r = from_toml(text);
  if (!r) return tl::unexpected(RecipientsError{RecipientsError::Kind::Toml, cause_text(r.error())});
  if (auto ok = r->validate(); !ok) return tl::unexpected(std::move(ok.error()));
  return std::move(*r);
}

// Stops at the first broken rule, from the version through the signing key to the cohorts in file
// order, so the caller sees one error even when there are several.
tl::expected<void, RecipientsError> RecipientsFile::validate() const {
  using K = RecipientsError::Kind;
  auto err = [](K k, std::string m) { return tl::unexpected(RecipientsError{k, std::move(m)}); };
  // A default-constructed roster has version 0 and fails here; code that builds one from scratch
  // must set the version to 1 before saving.
  if (version != 1)
    return err(K::UnsupportedVersion, fmt::format("unsupported recipients-file version {} (current: 1)", version));
  const std::string& key = vault.signing_pubkey;
  // A key shorter than the prefix compares as unequal instead of throwing, and once this test has
  // passed the substr below starts within the string.
  if (key.compare(0, kSigningKeyPrefix.size(), kSigningKeyPrefix) != 0) {
    return err(K::SigningPubkeyPrefix, "vault.signing_pubkey is missing the `ed25519:` prefix");
  }
  std::string_view payload = std::string_view(key).substr(kSigningKeyPrefix.size());
  if (payload.empty()) return err(K::SigningPubkeyEmpty, "vault.signing_pubkey payload is empty");
  if (auto c = first_non_base64url(payload)) {
    return err(K::SigningPubkeyCharset,
               "vault.signing_pubkey payload contains non-base64url character " + quoted_char(*c));
  }
  // Holds views into the cohorts' own strings, which is sound because nothing changes the cohorts
  // while this const method runs.
  std::set<std::string_view> seen;
  for (const Cohort& c : cohort) {
    std::string id = quoted(c.id);
    if (!is_cohort_id(c.id))
      return err(K::InvalidCohortId, fmt::format("cohort id {} is empty or not a valid identifier", id));
    if (!seen.insert(c.id).second) return err(K::DuplicateCohortId, fmt::format("duplicate cohort id {}", id));
    // Made anew for each cohort: a recipient may appear in several cohorts, but only once within
    // one.
    std::set<std::string_view> keys;
    // The index goes into the messages as it is, so the first recipient is reported as 0.
    for (std::size_t i = 0; i < c.pubkeys.size(); ++i) {
      std::string_view k = c.pubkeys[i];
      if (k.substr(0, kRecipientPrefix.size()) != kRecipientPrefix) {
        return err(K::RecipientPrefix,
                   fmt::format("cohort {} recipient {} is missing the `age-recipient-v1:` prefix", id, i));
      }
      std::string_view p = k.substr(kRecipientPrefix.size());
      if (p.empty()) return err(K::RecipientEmpty, fmt::format("cohort {} recipient {} payload is empty", id, i));
      if (auto ch = first_non_base64url(p)) {
        return err(
            K::RecipientCharset,
            fmt::format("cohort {} recipient {} payload contains non-base64url character {}", id, i, quoted_char(*ch)));
      }
      if (!keys.insert(k).second) {
        return err(K::DuplicateRecipient, fmt::format("cohort {} contains a duplicate recipient pubkey", id));
      }
    }
    // An absent glob is accepted; one that is present but blank is an error.
    if (c.pages && is_blank(*c.pages)) return err(K::EmptyPages, fmt::format("cohort {} has an empty pages glob", id));
  }
  return {};
}

// The order of the calls matters: in TOML a key belongs to the latest header above it, so
// `version` has to come before [vault], and each cohort's keys must follow its own [[cohort]]
// header.
std::string RecipientsFile::to_toml() const {
  toml::Writer w;
  w.integer("version", version);
  w.table({"vault"});
  w.string("signing_pubkey", vault.signing_pubkey);
  for (const Cohort& c : cohort) {
    w.array_table({"cohort"});
    w.string("id", c.id);
    if (c.name) w.string("name", *c.name);
    w.string("mode", mode_name(c.mode));
    w.strings("pubkeys", c.pubkeys);
    if (c.pages) w.string("pages", *c.pages);
    if (c.salt_stable) w.string("salt_stable", *c.salt_stable);
    if (c.salt_rotated) w.string("salt_rotated", *c.salt_rotated);
    if (c.last_rotated) w.string("last_rotated", *c.last_rotated);
  }
  return w.take();
}

// Counts a salt field that is present, even with an empty text. save uses the answer to choose the
// file mode and whether to touch the git ignore entries.
bool RecipientsFile::holds_secrets() const {
  return std::any_of(cohort.begin(), cohort.end(),
                     [](const Cohort& c) { return c.salt_stable.has_value() || c.salt_rotated.has_value(); });
}

std::set<std::string> RecipientsFile::cohort_ids() const {
  std::set<std::string> out;
  for (const Cohort& c : cohort) out.insert(c.id);
  return out;
}

// `for_invite` changes only the wording of the message for a file that cannot be read; the reading
// and the checks are the same either way.
Result<RecipientsFile> RecipientsFile::load(const std::string& vault_root, bool for_invite) {
  std::string path = join_path(vault_root, "recipients.toml");
  auto text = read_state_text(path);
  std::string unreadable =
      for_invite
          ? fmt::format("Cannot read {}. Run `skav cap genkey` + populate `recipients.toml` before issuing invites.",
                        path)
          : fmt::format("Cannot read {}. Capability-mode operations need an initialised recipients.toml.", path);
  // Only the last entry of the error's chain is kept and placed under the message above, which
  // already names the path.
  if (!text) return fail(Error(text.error().chain().back()).context(unreadable));
  // A missing roster is an error here, unlike missing grants or a missing nonce store, which load
  // as empty.
  if (!*text) return fail(Error::from_errno(ENOENT).context(unreadable));
  auto r = parse(**text);
  if (!r) return fail(r.error().to_error().context(path + " is invalid"));
  return std::move(*r);
}

// Validation runs before anything on disk is touched, and a failure to add the ignore entry
// returns before the roster is written.
Status RecipientsFile::save(const std::string& vault_root, std::string_view failure_message,
                            const fs::FileLock& held) const {
  if (auto ok = validate(); !ok) return fail(ok.error().to_error().context(std::string(failure_message)));
  fs::WriteOptions opts;
  // Salts are secrets; a roster that holds none keeps the mode it has. One
  // that holds them is kept out of the user's git before they are written.
  opts.secret = holds_secrets();
  if (opts.secret) {
    static constexpr std::string_view kEntries[] = {"/recipients.toml"};
    if (Status s = types::ignore_in_vault_git(vault_root, kEntries, "# skav capability secrets (auto-added)"); !s)
      return s;
  }
  return write_toml_file(join_path(vault_root, "recipients.toml"), to_toml(), held, opts);
}

// --- grants -------------------------------------------------------------------------------

toml::Result<GrantsFile> GrantsFile::from_toml(std::string_view text) { return toml::from_toml<GrantsFile>(text); }

// Grants are checked in file order and the first failure is returned with the id of its grant, so
// a later grant's fault shows only after the earlier one is mended.
tl::expected<void, GrantsError> GrantsFile::validate(const std::set<std::string>& cohort_ids) const {
  using K = GrantsError::Kind;
  std::set<std::string_view> seen;
  for (const Grant& g : grant) {
    std::string id = quoted(g.id);
    auto err = [&](K k, std::string m) { return tl::unexpected(GrantsError{k, g.id, std::move(m)}); };
    if (is_blank(g.id)) return err(K::EmptyId, fmt::format("grant id {} is empty or whitespace", id));
    std::string_view r = g.recipient;
    if (r.substr(0, kRecipientPrefix.size()) != kRecipientPrefix) {
      return err(K::RecipientPrefix,
                 fmt::format("grant {} recipient does not carry the `age-recipient-v1:` prefix", id));
    }
    std::string_view payload = r.substr(kRecipientPrefix.size());
    if (payload.empty()) return err(K::RecipientEmpty, fmt::format("grant {} recipient payload is empty", id));
    if (auto c = first_non_base64url(payload)) {
      return err(K::RecipientCharset,
                 fmt::format("grant {} recipient payload contains non-base64url character {}", id, quoted_char(*c)));
    }
    if (!is_cap_timestamp(g.created)) {
      return err(K::BadCreated, fmt::format("grant {} `created` is not a valid RFC 3339 timestamp", id));
    }
    if (g.expires) {
      if (!is_cap_timestamp(*g.expires)) {
        return err(K::BadExpires, fmt::format("grant {} `expires` is not a valid RFC 3339 timestamp", id));
      }
      // An expiry equal to the creation time is refused too. Both texts have passed the timestamp
      // check by now.
      if (!(*g.expires > g.created)) {
        return err(K::ExpiresBeforeCreated, fmt::format("grant {} `expires` is not after `created`", id));
      }
    }
    if (is_blank(g.pages)) return err(K::EmptyPages, fmt::format("grant {} `pages` glob is empty", id));
    // Runs after the field checks, so a repeated grant that also has a bad field is reported for
    // the field first.
    if (!seen.insert(g.id).second) return err(K::DuplicateId, fmt::format("duplicate grant id {}", id));
    if (!cohort_ids.empty() && !cohort_ids.count(g.cohort)) {
      return err(K::UnknownCohort, fmt::format("grant {} references unknown cohort {}", id, quoted(g.cohort)));
    }
  }
  return {};
}

std::string GrantsFile::to_toml() const {
  toml::Writer w;
  // Written only when set, so a grants file that was read without a version is written back
  // without one.
  if (version) w.integer("version", *version);
  for (const Grant& g : grant) {
    w.array_table({"grant"});
    w.string("id", g.id);
    w.string("cohort", g.cohort);
    w.string("recipient", g.recipient);
    w.string("mode", mode_name(g.mode));
    // `bound` and `revoked` are written even when false, although the reader would supply defaults
    // for them.
    w.boolean("bound", g.bound);
    if (g.name) w.string("name", *g.name);
    w.string("created", g.created);
    if (g.expires) w.string("expires", *g.expires);
    w.boolean("revoked", g.revoked);
    w.string("pages", g.pages);
  }
  return w.take();
}

// Parses without calling validate: grants that break a rule still load, and are refused when save
// is called.
Result<GrantsFile> GrantsFile::load(const std::string& vault_root) {
  std::string path = join_path(vault_root, "grants.toml");
  auto text = read_state_text(path);
  if (!text) return fail(text.error());
  // The version is set to 1 here, so the first save of a new file carries a version line.
  if (!*text || is_blank(**text)) return GrantsFile{1, {}};
  auto r = from_toml(**text);
  if (!r) return fail(Error(cause_text(r.error())).context(path + " is invalid TOML"));
  return std::move(*r);
}

Status GrantsFile::save(const std::string& vault_root, const std::set<std::string>& cohort_ids,
                        std::string_view failure_message, const fs::FileLock& held) const {
  if (auto ok = validate(cohort_ids); !ok) {
    return fail(ok.error().to_error().context(std::string(failure_message)));
  }
  return write_toml_file(join_path(vault_root, "grants.toml"), to_toml(), held);
}

// A grant without `expires` does not expire, and one whose `expires` equals `now` already has.
// `revoked` is not looked at, so callers have to test it separately.
bool grant_expired(const Grant& g, std::string_view now) { return g.expires && !(std::string_view(*g.expires) > now); }

// --- nonce store ------------------------------------------------------------------------------

std::string to_hex(const std::array<std::uint8_t, 32>& digest) { return crypto::hex_encode(digest); }

toml::Result<NonceStore> NonceStore::from_toml(std::string_view text) { return toml::from_toml<NonceStore>(text); }

tl::expected<NonceStore, NonceError> NonceStore::parse(std::string_view text) {
  // Returned before the parser runs, so a file with only whitespace counts as an empty store.
  if (is_blank(text)) return NonceStore{};
  auto r = from_toml(text);
  if (!r) {
    return tl::unexpected(
        NonceError{NonceError::Kind::Parse, 0, "nonce store TOML parse error: " + cause_text(r.error())});
  }
  return std::move(*r);
}

tl::expected<NonceStore, NonceError> NonceStore::record_use(const NonceStore& store,
                                                            const std::array<std::uint8_t, 32>& digest,
                                                            std::uint64_t now) {
  // Entries are stored and compared as hexadecimal text, so the raw digest is encoded first and
  // the text overload does the work.
  return record_use(store, to_hex(digest), now);
}

// Leaves the given store as it was and returns a changed copy; the use is recorded on disk only
// once the caller saves that copy under the lock. On a reuse error there is no new store to save.
tl::expected<NonceStore, NonceError> NonceStore::record_use(const NonceStore& store, std::string_view digest_hex,
                                                            std::uint64_t now) {
  // Guards the unsigned subtraction: with a window of 2592000, a `now` of 2592100 gives a cutoff
  // of 100, so an entry at 100 stays and one at 99 goes, while a `now` of 1000 gives 0 and drops
  // nothing.
  std::uint64_t cutoff = now < kNonceReuseWindow ? 0 : now - kNonceReuseWindow;
  NonceStore out;
  out.entries.reserve(store.entries.size() + 1);
  for (const NonceEntry& e : store.entries) {
    if (e.used_at_unix >= cutoff) out.entries.push_back(e);
  }
  // Searches the pruned list, not the given one, so a phrase whose entry has aged out of the
  // window can be recorded again.
  for (const NonceEntry& e : out.entries) {
    if (e.phrase_hash_hex == digest_hex) {
      return tl::unexpected(NonceError{NonceError::Kind::Reused, e.used_at_unix,
                                       fmt::format("phrase already used at unix {} (within the {}s reuse window)",
                                                   e.used_at_unix, kNonceReuseWindow)});
    }
  }
  out.entries.push_back({std::string(digest_hex), now});
  return out;
}

std::string NonceStore::to_toml(const NonceStore& store) {
  std::vector<NonceEntry> sorted = store.entries;
  // Sorts a copy, leaving the store untouched; the stable sort keeps entries with the same second
  // in their stored order, so the same store gives the same text each time.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const NonceEntry& a, const NonceEntry& b) { return a.used_at_unix < b.used_at_unix; });
  toml::Writer w;
  for (const NonceEntry& e : sorted) {
    w.array_table({"entries"});
    w.string("phrase_hash_hex", e.phrase_hash_hex);
    // TOML integers stop at 2^63 - 1; a larger time cannot come from a read
    // store, and the clock does not reach it.
    w.integer("used_at_unix", static_cast<std::int64_t>(std::min<std::uint64_t>(e.used_at_unix, INT64_MAX)));
  }
  return w.take();
}

// A blank file is handled by parse, so only the missing file needs its own case here.
Result<NonceStore> NonceStore::load(const std::string& vault_root) {
  std::string path = join_path(caps_dir(vault_root), ".pair-nonces");
  auto text = read_state_text(path);
  if (!text) return fail(text.error());
  if (!*text) return NonceStore{};
  auto r = parse(**text);
  if (!r) return fail(r.error().to_error().context(path + " is invalid"));
  return std::move(*r);
}

// Writes the entries as they are, without pruning or a duplicate check; both belong to record_use,
// which must have run before.
Status NonceStore::save(const std::string& vault_root, const fs::FileLock& held) const {
  std::string path = join_path(caps_dir(vault_root), ".pair-nonces");
  // A phrase has 44 bits: its hash is worth guarding like the phrase.
  fs::WriteOptions opts;
  opts.secret = true;
  auto w = write_toml_file(path, to_toml(*this), held, opts);
  if (!w) return fail(Error(w.error().chain().back()).context("writing " + path));
  return w;
}

}  // namespace skav::config
