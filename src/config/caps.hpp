// The capability-URL mode's state files: grants.toml and recipients.toml in
// the vault root, and the pairing nonce store .skav/caps/.pair-nonces. The
// records, their checks before a write, how the commands load them, and the
// form in which they are written back.
//
// Every write replaces the file atomically while the caller holds the
// capability-state lock (lock_cap_state), which the commands take before
// they read, so a read-change-write cycle is never interleaved with another.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/toml/record.hpp"

namespace skav::config {

// <vault_root>/.skav/caps/.lock, exclusive; creates .skav/caps (0700).
Result<fs::FileLock> lock_cap_state(const std::string& vault_root);

// YYYY-MM-DDTHH:MM:SS, an optional "." and digits, and a final "Z"; only the
// positions of digits and separators are checked.
bool is_cap_timestamp(std::string_view s);

inline constexpr std::string_view kRecipientPrefix = "age-recipient-v1:";
inline constexpr std::string_view kSigningKeyPrefix = "ed25519:";

// --- recipients.toml ------------------------------------------------------------------

enum class CohortMode { DelegatedUrl, WebauthnPrf };

struct Cohort {
  std::string id;
  std::optional<std::string> name;
  CohortMode mode = CohortMode::DelegatedUrl;
  std::vector<std::string> pubkeys;
  std::optional<std::string> pages;
  std::optional<std::string> salt_stable;
  std::optional<std::string> salt_rotated;
  std::optional<std::string> last_rotated;
  friend bool operator==(const Cohort&, const Cohort&) = default;
};

struct VaultSection {
  std::string signing_pubkey;
  friend bool operator==(const VaultSection&, const VaultSection&) = default;
};

struct RecipientsError {
  enum class Kind {
    Toml,
    UnsupportedVersion,
    SigningPubkeyPrefix,
    SigningPubkeyEmpty,
    SigningPubkeyCharset,
    InvalidCohortId,
    DuplicateCohortId,
    RecipientPrefix,
    RecipientEmpty,
    RecipientCharset,
    DuplicateRecipient,
    EmptyPages,
  };
  Kind kind;
  std::string message;
  const std::string& display() const { return message; }
  // The roster as written cannot be accepted.
  Error to_error() const { return Error(message).with_kind(ErrorKind::Invalid); }
};

struct RecipientsFile {
  std::uint32_t version = 0;
  VaultSection vault;
  std::vector<Cohort> cohort;

  static toml::Result<RecipientsFile> from_toml(std::string_view text);
  // Reads, then validates.
  static tl::expected<RecipientsFile, RecipientsError> parse(std::string_view text);
  tl::expected<void, RecipientsError> validate() const;
  // version, [vault], then one [[cohort]] per cohort; absent fields left
  // out, pubkeys always written.
  std::string to_toml() const;
  // True when a cohort holds a salt: the file is then a secret (mode 0600).
  bool holds_secrets() const;
  std::set<std::string> cohort_ids() const;

  // <vault_root>/recipients.toml. An unreadable file fails with
  // `unreadable_message` ("Cannot read <path>. ..."); a bad one with
  // "<path> is invalid" over the RecipientsError.
  static Result<RecipientsFile> load(const std::string& vault_root, bool for_invite = false);
  // Validates, then writes atomically; a failed check writes nothing and
  // fails with `failure_message` over the RecipientsError.
  Status save(const std::string& vault_root, std::string_view failure_message, const fs::FileLock& held) const;

  friend bool operator==(const RecipientsFile&, const RecipientsFile&) = default;
};

// --- grants.toml -------------------------------------------------------------------------

enum class GrantMode { DelegatedUrl, WebauthnPrf };

inline constexpr std::string_view kDefaultGrantPages = "*";

struct Grant {
  std::string id;
  std::string cohort;
  std::string recipient;
  GrantMode mode = GrantMode::DelegatedUrl;
  bool bound = false;
  std::optional<std::string> name;
  std::string created;
  std::optional<std::string> expires;
  bool revoked = false;
  std::string pages = std::string(kDefaultGrantPages);
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct GrantsError {
  enum class Kind {
    EmptyId,
    DuplicateId,
    UnknownCohort,
    RecipientPrefix,
    RecipientEmpty,
    RecipientCharset,
    BadCreated,
    BadExpires,
    ExpiresBeforeCreated,
    EmptyPages,
  };
  Kind kind;
  std::string grant_id;
  std::string message;
  const std::string& display() const { return message; }
  // The grants as written cannot be accepted.
  Error to_error() const { return Error(message).with_kind(ErrorKind::Invalid); }
};

struct GrantsFile {
  std::optional<std::uint32_t> version;
  std::vector<Grant> grant;

  static toml::Result<GrantsFile> from_toml(std::string_view text);
  // The checks before a write, grant by grant; an empty `cohort_ids` skips
  // the cohort check.
  tl::expected<void, GrantsError> validate(const std::set<std::string>& cohort_ids) const;
  // version (when present), then one [[grant]] per grant in the fixed order.
  std::string to_toml() const;

  // <vault_root>/grants.toml. A missing or blank file is version 1 without
  // grants. A file that exists but cannot be read as UTF-8 text is an error:
  // taking it as empty would lose every grant at the next write.
  static Result<GrantsFile> load(const std::string& vault_root);
  Status save(const std::string& vault_root, const std::set<std::string>& cohort_ids, std::string_view failure_message,
              const fs::FileLock& held) const;

  friend bool operator==(const GrantsFile&, const GrantsFile&) = default;
};

// A grant counts as expired once its `expires` does not sort after `now`.
bool grant_expired(const Grant& g, std::string_view now);

// --- .skav/caps/.pair-nonces ---------------------------------------------------------------

inline constexpr std::uint64_t kNonceReuseWindow = 2592000;  // 30 days

struct NonceEntry {
  std::string phrase_hash_hex;
  std::uint64_t used_at_unix = 0;
  friend bool operator==(const NonceEntry&, const NonceEntry&) = default;
};

struct NonceError {
  enum class Kind { Reused, Parse };
  Kind kind;
  std::uint64_t used_at = 0;  // Reused
  std::string message;
  const std::string& display() const { return message; }
  // A phrase used before clashes with the store; a store that does not
  // read cannot be accepted.
  Error to_error() const {
    return Error(message).with_kind(kind == Kind::Reused ? ErrorKind::Conflict : ErrorKind::Invalid);
  }
};

struct NonceStore {
  std::vector<NonceEntry> entries;

  static toml::Result<NonceStore> from_toml(std::string_view text);
  // An empty or blank text is a store without entries; otherwise a
  // reading failure is NonceError::Parse.
  static tl::expected<NonceStore, NonceError> parse(std::string_view text);
  // Prunes the entries older than the window, refuses a digest still in
  // the store, else appends it at `now`.
  static tl::expected<NonceStore, NonceError> record_use(const NonceStore& store,
                                                         const std::array<std::uint8_t, 32>& digest, std::uint64_t now);
  static tl::expected<NonceStore, NonceError> record_use(const NonceStore& store, std::string_view digest_hex,
                                                         std::uint64_t now);
  // Entries by ascending time, each [[entries]] with phrase_hash_hex and
  // used_at_unix.
  static std::string to_toml(const NonceStore& store);

  // <vault_root>/.skav/caps/.pair-nonces: missing is empty; unreadable or
  // malformed is an error, so that recorded phrases are never forgotten by
  // overwriting a store whose entries are unknown.
  static Result<NonceStore> load(const std::string& vault_root);
  Status save(const std::string& vault_root, const fs::FileLock& held) const;

  friend bool operator==(const NonceStore&, const NonceStore&) = default;
};

// 64 lower-case hexadecimal characters.
std::string to_hex(const std::array<std::uint8_t, 32>& digest);

// --- shapes ------------------------------------------------------------------------------------

inline auto toml_shape(toml::Of<CohortMode>) {
  return toml::enumeration(toml::named(CohortMode::DelegatedUrl, "delegated-url"),
                           toml::named(CohortMode::WebauthnPrf, "webauthn-prf"));
}
inline auto toml_shape(toml::Of<GrantMode>) {
  return toml::enumeration(toml::named(GrantMode::DelegatedUrl, "delegated-url"),
                           toml::named(GrantMode::WebauthnPrf, "webauthn-prf"));
}
inline auto toml_shape(toml::Of<Cohort>) {
  using C = Cohort;
  return toml::record<C>("Cohort", toml::field("id", &C::id), toml::field("name", &C::name),
                         toml::field("mode", &C::mode), toml::field("pubkeys", &C::pubkeys).defaulted(),
                         toml::field("pages", &C::pages), toml::field("salt_stable", &C::salt_stable),
                         toml::field("salt_rotated", &C::salt_rotated), toml::field("last_rotated", &C::last_rotated))
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<VaultSection>) {
  return toml::record<VaultSection>("VaultSection", toml::field("signing_pubkey", &VaultSection::signing_pubkey))
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<RecipientsFile>) {
  using R = RecipientsFile;
  return toml::record<R>("RecipientsFile", toml::field("version", &R::version), toml::field("vault", &R::vault),
                         toml::field("cohort", &R::cohort).defaulted())
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<Grant>) {
  using G = Grant;
  return toml::record<G>("Grant", toml::field("id", &G::id), toml::field("cohort", &G::cohort),
                         toml::field("recipient", &G::recipient), toml::field("mode", &G::mode),
                         toml::field("bound", &G::bound).defaulted(), toml::field("name", &G::name),
                         toml::field("created", &G::created), toml::field("expires", &G::expires),
                         toml::field("revoked", &G::revoked).defaulted(), toml::field("pages", &G::pages).defaulted())
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<GrantsFile>) {
  return toml::record<GrantsFile>("GrantsFile", toml::field("version", &GrantsFile::version),
                                  toml::field("grant", &GrantsFile::grant).defaulted())
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<NonceEntry>) {
  return toml::record<NonceEntry>("NonceEntry", toml::field("phrase_hash_hex", &NonceEntry::phrase_hash_hex),
                                  toml::field("used_at_unix", &NonceEntry::used_at_unix));
}
inline auto toml_shape(toml::Of<NonceStore>) {
  return toml::record<NonceStore>("NonceStore", toml::field("entries", &NonceStore::entries).defaulted());
}

}  // namespace skav::config
