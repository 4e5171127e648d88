/*
 * Issues and checks signed invitation tokens and keeps two JSON lists beside them: pending
 * invitations and used nonces. Verifying a token looks at its signature, kind and expiry alone;
 * single use and revocation rest on the nonce list, so whoever accepts an invitation must also go
 * through consume_nonce. Both lists share one pair of load and save templates. The public
 * functions that change a list take the collaboration lock themselves, while the saving helpers in
 * the unnamed namespace expect it to be held already.
 */
#include "user/invite.hpp"

#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "user/collab_lock.hpp"
#include "user/jws.hpp"
#include "user/random.hpp"
#include "user/server_key.hpp"

namespace skav::user::invite {

namespace {

bool exists(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Entries whose expiry is at or below this time are dropped. At now = 1000000 it is 913600, so exp
// = 913600 goes and 913601 stays. The test keeps the unsigned subtraction from wrapping to a huge
// cutoff that would drop nearly everything.
std::uint64_t cutoff(std::uint64_t now) { return now < retention_seconds ? 0 : now - retention_seconds; }

// A missing file reads as an empty list, so the first invitation needs no setup. Old entries are
// filtered out in memory only; the file loses them when a caller next saves the list.
template <class T>
Result<std::vector<T>> load_list(const std::string& path, std::string_view read_msg, std::string_view parse_msg) {
  std::vector<T> list;
  if (!exists(path)) return list;
  auto text = fs::read_text_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("{}{}", read_msg, path)));
  auto parsed = json::from_text<std::vector<T>>(*text);
  if (!parsed) return fail(parsed.error().to_error().context(std::string(parse_msg)));
  // Forgetting a nonce this late does not reopen its token as long as the recorded exp is the
  // token's own: verification refuses the token as expired a full retention period earlier.
  const std::uint64_t cut = cutoff(time::unix_seconds_now());
  for (T& e : *parsed)
    if (e.exp > cut) list.push_back(std::move(e));
  return list;
}

// Replaces the whole file with the given list, so a caller that loaded it before taking the lock
// could wipe out another writer's entry.
template <class T>
Status save_list(const std::string& path, const std::vector<T>& list, std::string_view serialize_msg,
                 std::string_view write_msg, bool secret) {
  auto text = json::to_pretty(list);
  if (!text) return fail(text.error().to_error().context(std::string(serialize_msg)));
  fs::WriteOptions o;
  o.secret = secret;
  if (secret) o.mode = 0600;
  if (auto s = fs::write_file_atomic(path, *text, o); !s)
    return fail(std::move(s.error()).context(fmt::format("{}{}", write_msg, path)));
  return {};
}

Status save_nonces(const std::string& vault_root, const std::vector<UsedNonce>& list) {
  return save_list(used_nonces_path(vault_root), list, "failed to serialize nonces", "failed to write nonces: ", false);
}

// Under the collaboration lock, which made the directory. Pending entries
// carry whole tokens, which admit whoever holds them: 0600.
Status save_pending(const std::string& vault_root, const std::vector<PendingInvitation>& list) {
  return save_list(pending_invites_path(vault_root), list, "failed to serialize pending invites",
                   "failed to write pending invites: ", true);
}

// For callers that already hold the collaboration lock. It appends without looking for an earlier
// entry with the same nonce.
Status record_unlocked(const std::string& vault_root, std::string_view nonce, std::uint64_t exp) {
  auto list = load_used_nonces(vault_root);
  if (!list) return fail(std::move(list.error()));
  list->push_back(UsedNonce{std::string(nonce), exp, std::nullopt, std::nullopt});
  return save_nonces(vault_root, *list);
}

// Keeps empty pieces, so the count is the number of dots plus one: "a..b" gives three parts and an
// empty token gives one. The views point into the token and must not outlive it.
std::vector<std::string_view> split_all(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

Result<CreatedInvite> create_invite_token(const std::string& vault_root, std::string_view inviter_id,
                                          std::string_view role, const std::optional<std::string>& pages,
                                          std::optional<std::uint64_t> lifetime_seconds) {
  return create_invite_token_at(vault_root, inviter_id, role, pages, lifetime_seconds, time::unix_seconds_now());
}

// Takes the time as a parameter so that the expiry can be fixed by the caller. At now = 1000
// without a lifetime, exp is 1000 + 259200 = 260200. Nothing is added to the pending list here;
// that is a separate call to add_pending_invite.
Result<CreatedInvite> create_invite_token_at(const std::string& vault_root, std::string_view inviter_id,
                                             std::string_view role, const std::optional<std::string>& pages,
                                             std::optional<std::uint64_t> lifetime_seconds, std::uint64_t now) {
  auto key = load_or_create_server_key(vault_root);
  if (!key) return fail(std::move(key.error()));
  const std::uint64_t lifetime = lifetime_seconds.value_or(default_lifetime_seconds);
  // Compared by subtraction, because now + lifetime could wrap round to a small number and yield a
  // token that is already expired.
  if (lifetime > std::numeric_limits<std::uint64_t>::max() - now)
    return fail(ErrorKind::Usage, "invitation lifetime too long: the expiry time overflows");
  // Filled by position, so the order must follow the fields of InviteClaims; several are strings,
  // and swapping two would still compile.
  InviteClaims claims{std::string(inviter_id), std::string(token_kind), std::string(role), pages,
                      now + lifetime,          random_hex(16)};
  auto payload = json::to_compact(claims);
  if (!payload) return fail(payload.error().to_error().context("failed to serialize JWT payload"));
  return CreatedInvite{jws::sign(key->keypair(), *payload), claims.nonce};
}

Result<InviteClaims> verify_invite_token(const std::string& vault_root, std::string_view token) {
  return verify_invite_token_at(vault_root, token, time::unix_seconds_now());
}

Result<InviteClaims> verify_invite_token_at(const std::string& vault_root, std::string_view token, std::uint64_t now) {
  auto key = load_or_create_server_key(vault_root);
  if (!key) return fail(std::move(key.error()));
  return verify_jwt(key->public_key(), token, now);
}

// Checks the signature before decoding the payload, so JSON parsing and every claim test below
// work only on text the key's holder signed. The header part is never decoded: the check is
// Ed25519 whatever the header names.
Result<InviteClaims> verify_jwt(const crypto::Ed25519PublicKey& public_key, std::string_view token, std::uint64_t now) {
  const auto parts = split_all(token);
  if (parts.size() != 3)
    return fail(ErrorKind::Refused, fmt::format("invalid JWT: expected 3 parts, got {}", parts.size()));
  auto sig = crypto::base64url_decode(parts[2]);
  if (!sig)
    return fail(Error::problem(ErrorKind::Refused, sig.error().message()).context("invalid JWT signature encoding"));
  if (sig->size() != crypto::ed25519_signature_size)
    return fail(ErrorKind::Refused, fmt::format("invalid JWT signature length ({} bytes, expected 64)", sig->size()));
  // The first two parts and the dot between them, cut from the token as received: "aa.bbb.cc"
  // gives 2 + 1 + 3 = 6 characters, "aa.bbb".
  const std::string_view signed_part = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!crypto::ed25519_verify(public_key, signed_part, *sig))
    return fail(ErrorKind::Refused, "JWT signature verification failed");
  auto payload = crypto::base64url_decode(parts[1]);
  if (!payload)
    return fail(Error::problem(ErrorKind::Refused, payload.error().message()).context("invalid JWT payload encoding"));
  auto claims = json::from_text<InviteClaims>(crypto::View(*payload).text());
  if (!claims) return fail(claims.error().to_error().with_kind(ErrorKind::Refused).context("invalid JWT payload"));
  // A valid signature alone does not make an invitation: this stops another kind of token signed
  // with the same key from being taken for one.
  if (claims->sub != token_kind)
    return fail(ErrorKind::Refused, fmt::format("JWT is not an invitation token (sub={})", claims->sub));
  // The token is still good during the second named by exp and refused from the next one on.
  if (now > claims->exp) return fail(ErrorKind::Refused, "invitation token has expired");
  return std::move(*claims);
}

namespace {

constexpr const char* kTooLarge = "number too large to fit in target type";

// seconds = n * unit, refused when it or its expiry from now overflows.
Result<std::uint64_t> checked_lifetime(std::uint64_t n, std::uint64_t unit, const char* context) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The division comes first, so the product in the second test cannot wrap. That test leaves room
  // for the current time, as the lifetime is later added to it.
  if (n > kMax / unit || n * unit > kMax - time::unix_seconds_now()) return fail(Error(kTooLarge).context(context));
  return n * unit;
}

}  // namespace

// Returns a length in seconds, not a point in time: "7d" gives 604800 and "30m" gives 1800. Blanks
// are trimmed only at the ends, so "7 d" is refused, and so is "30s", since s is no suffix here.
Result<std::uint64_t> parse_duration(std::string_view raw) {
  const std::string_view text = text::trim_white_space(raw);
  if (text.empty()) return fail("empty duration string");
  std::string_view number = text;
  std::uint64_t unit = 1;
  // Chosen along with the unit, so that each later failure, overflow included, names the unit the
  // user wrote.
  const char* context = "invalid duration: expected a number or suffix (h/d/m)";
  switch (text.back()) {
    case 'd':
      unit = 86400;
      context = "invalid days in duration";
      break;
    case 'h':
      unit = 3600;
      context = "invalid hours in duration";
      break;
    case 'm':
      unit = 60;
      context = "invalid minutes in duration";
      break;
    default: break;
  }
  // A unit other than 1 means a suffix was recognised. With plain seconds the last character is a
  // digit of the number and must stay.
  if (unit != 1) number.remove_suffix(1);
  auto bad = [&](const char* cause) { return fail(Error(cause).context(context)); };
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return bad("cannot parse integer from empty string");
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : number) {
    if (c < '0' || c > '9') return bad("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses the digit that would push n past 64 bits before it is added, as a wrapped value
    // would pass for a short lifetime.
    if (n > (kMax - d) / 10) return bad(kTooLarge);
    n = n * 10 + d;
  }
  return checked_lifetime(n, unit, context);
}

Result<std::uint64_t> lifetime_from_hours(std::uint64_t hours) {
  return checked_lifetime(hours, 3600, "invalid hours in duration");
}

// The token goes into the query unescaped, which suits the base64url characters and dots a JWT
// consists of.
std::string invite_url(std::string_view host, std::uint16_t port, std::string_view token) {
  return fmt::format("http://{}:{}/auth/accept?token={}", host, port, token);
}

std::string pending_invites_path(const std::string& vault_root) {
  return fs::join_path(collab_dir(vault_root), "pending-invites.json");
}

std::string used_nonces_path(const std::string& vault_root) {
  return fs::join_path(collab_dir(vault_root), "used-nonces.json");
}

Result<std::vector<PendingInvitation>> load_pending_invites(const std::string& vault_root) {
  return load_list<PendingInvitation>(pending_invites_path(vault_root),
                                      "failed to read pending invites: ", "failed to parse pending-invites.json");
}

// Overwrites the stored list with the caller's. The lock covers only the write, so to change one
// entry use the functions below, which also load under the lock.
Status save_pending_invites(const std::string& vault_root, const std::vector<PendingInvitation>& list) {
  auto lock = lock_collab(vault_root);
  if (!lock) return fail(std::move(lock.error()));
  return save_pending(vault_root, list);
}

// The lock is taken before loading: two writers that both loaded first would each save a list
// lacking the other's invitation.
Status add_pending_invite(const std::string& vault_root, const PendingInvitation& invitation) {
  auto lock = lock_collab(vault_root);
  if (!lock) return fail(std::move(lock.error()));
  auto list = load_pending_invites(vault_root);
  if (!list) return fail(std::move(list.error()));
  list->push_back(invitation);
  return save_pending(vault_root, *list);
}

// Marks the entry revoked and also records its nonce as used. The second step is what stops the
// token, because verification never consults the pending list. Returns false when no entry matches
// or every match is already revoked.
Result<bool> revoke_invite(const std::string& vault_root, std::string_view nonce) {
  auto lock = lock_collab(vault_root);
  if (!lock) return fail(std::move(lock.error()));
  auto list = load_pending_invites(vault_root);
  if (!list) return fail(std::move(list.error()));
  // Both pointers refer to elements of the loaded list, so it must not grow or shrink while they
  // are in use.
  PendingInvitation* target = nullptr;
  const PendingInvitation* first = nullptr;
  for (PendingInvitation& p : *list) {
    if (!constant_time_eq(p.nonce, nonce)) continue;
    if (first == nullptr) first = &p;
    if (!p.revoked && target == nullptr) target = &p;
  }
  if (target == nullptr) return false;
  target->revoked = true;
  const std::uint64_t exp = first->exp;
  if (auto s = save_pending(vault_root, *list); !s) return fail(std::move(s.error()));
  if (auto s = record_unlocked(vault_root, nonce, exp); !s) return fail(std::move(s.error()));
  return true;
}

// Drops the first matching entry and leaves the used nonces untouched, so unlike revoke_invite it
// does not spend the token.
Result<bool> remove_pending_invite(const std::string& vault_root, std::string_view nonce) {
  auto lock = lock_collab(vault_root);
  if (!lock) return fail(std::move(lock.error()));
  auto list = load_pending_invites(vault_root);
  if (!list) return fail(std::move(list.error()));
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (!constant_time_eq(it->nonce, nonce)) continue;
    // Erasing invalidates the iterator, so the loop must not continue after this; both paths
    // return.
    list->erase(it);
    if (auto s = save_pending(vault_root, *list); !s) return fail(std::move(s.error()));
    return true;
  }
  return false;
}

Result<std::vector<UsedNonce>> load_used_nonces(const std::string& vault_root) {
  return load_list<UsedNonce>(used_nonces_path(vault_root),
                              "failed to read nonces: ", "failed to parse used-nonces.json");
}

// Reads without the lock, so the answer may be outdated by the time it is used. It suits display
// or an early refusal; consume_nonce makes the binding decision.
Result<bool> is_nonce_used(const std::string& vault_root, std::string_view nonce) {
  auto list = load_used_nonces(vault_root);
  if (!list) return fail(std::move(list.error()));
  bool used = false;
  // Goes through the whole list without stopping at a match, so the time taken does not show where
  // the match lies.
  for (const UsedNonce& u : *list) used |= constant_time_eq(u.nonce, nonce);
  return used;
}

// Looks up and records the nonce under one lock, so of two simultaneous acceptances only one gets
// true. An error means the nonce must not be treated as consumed by this call.
Result<bool> consume_nonce(const std::string& vault_root, std::string_view nonce, std::uint64_t exp) {
  auto lock = lock_collab(vault_root);
  if (!lock) return fail(std::move(lock.error()));
  auto list = load_used_nonces(vault_root);
  if (!list) return fail(std::move(list.error()));
  for (const UsedNonce& u : *list)
    if (constant_time_eq(u.nonce, nonce)) return false;
  list->push_back(UsedNonce{std::string(nonce), exp, std::nullopt, std::nullopt});
  if (auto s = save_nonces(vault_root, *list); !s) return fail(std::move(s.error()));
  return true;
}

// Must follow consume_nonce, which creates the entry this fills in. It fails if there is none,
// also when the entry has passed its retention time and was dropped on loading. A second call
// replaces the earlier account and hash.
Status bind_nonce_user(const std::string& vault_root, std::string_view nonce, std::string_view user_id,
                       std::string_view resume_hash) {
  auto lock = lock_collab(vault_root);
  if (!lock) return fail(std::move(lock.error()));
  auto list = load_used_nonces(vault_root);
  if (!list) return fail(std::move(list.error()));
  for (UsedNonce& u : *list)
    if (constant_time_eq(u.nonce, nonce)) {
      u.user_id = std::string(user_id);
      u.resume_hash = std::string(resume_hash);
      return save_nonces(vault_root, *list);
    }
  return fail("nonce not recorded as used");
}

// An empty optional means the nonce is not on record, while an error means the list could not be
// read. Moving the entry out is fine, as the list is this call's own copy.
Result<std::optional<UsedNonce>> used_nonce(const std::string& vault_root, std::string_view nonce) {
  auto list = load_used_nonces(vault_root);
  if (!list) return fail(std::move(list.error()));
  for (UsedNonce& u : *list)
    if (constant_time_eq(u.nonce, nonce)) return std::optional<UsedNonce>(std::move(u));
  return std::optional<UsedNonce>();
}

}  // namespace skav::user::invite
