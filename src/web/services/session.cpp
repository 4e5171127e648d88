/*
 * Keeps track of who is signed in and reads the proof of it from requests. Browser sessions live
 * in memory under one shared mutex: creating one yields the id that goes out in a cookie, and
 * looking it up later gives the user and renews its idle time. A one-time link is checked by hash
 * and spent on first use. Scripts send a bearer token instead, which is checked against the user's
 * profile and then remembered for as long as that profile file is unchanged.
 */
#include "web/services/session.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/crypto/crypto.hpp"
#include "merkle/blake3.hpp"
#include "user/agent_token.hpp"
#include "user/profile.hpp"
#include "user/random.hpp"

namespace skav::web {

namespace {

constexpr std::string_view kSessionName = "skav_session";

// Accepts tab and printable ASCII. The loop variable is unsigned so that bytes above 0x7F compare
// as large values, not negative ones.
bool visible(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t";
  const std::size_t b = s.find_first_not_of(ws);
  // Blank input returns here; without this test, substr would be called with npos and throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string with_tail(std::string_view name, std::string_view value, std::string_view tail, bool secure) {
  std::string out;
  // The 8 is the length of "; Secure", so the string is allocated once.
  out.reserve(name.size() + value.size() + tail.size() + 8);
  out.append(name).append(value).append(tail);
  if (secure) out += "; Secure";
  return out;
}

}  // namespace

// Sets the version and variant bits of a random UUID (0xAB in byte 6 becomes 0x4B, 0xFF in byte 8
// becomes 0xBF), which leaves 122 random bits. The result is the BLAKE3 hash of the 16 bytes as 64
// hex digits.
std::string generate_token() {
  std::array<std::uint8_t, 16> bytes{};
  user::random_bytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return merkle::blake3(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).to_hex();
}

// Both limits must hold, and a session exactly at a limit is still live. Activity moves only
// `last_seen`, so the lifetime ends a session however busy it is.
bool SessionStore::live(const Session& s, MonoInstant now) {
  return elapsed(s.created_at, now) <= kSessionLifetime && elapsed(s.last_seen, now) <= kSessionIdle;
}

std::string SessionStore::create(std::string_view user_id) {
  // The tokens and the time are made before the lock is taken, so other requests wait only for the
  // insertion.
  std::string id = generate_token();
  Session s{std::string(user_id), generate_token(), {}, {}};
  s.created_at = s.last_seen = clock_();
  std::unique_lock lock(mu_);
  sessions_.insert_or_assign(id, std::move(s));
  return id;
}

// Needs the exclusive lock even for a lookup, since it either erases an expired session or renews
// `last_seen`. Both happen under the same lock as the find, so the iterator stays valid.
std::optional<std::string> SessionStore::user(std::string_view session_id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  const MonoInstant now = clock_();
  if (!live(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_seen = now;
  return it->second.user_id;
}

// A plain read under the shared lock: it does not renew `last_seen`, and judging the session's age
// is left to user().
std::optional<std::string> SessionStore::csrf_token(std::string_view session_id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.csrf_token;
}

// Expired sessions are skipped but not erased, because the shared lock permits no change to the
// map.
std::size_t SessionStore::count_live(std::string_view user_id) const {
  std::shared_lock lock(mu_);
  const MonoInstant now = clock_();
  std::size_t n = 0;
  for (const auto& [id, s] : sessions_)
    if (s.user_id == user_id && live(s, now)) ++n;
  return n;
}

bool SessionStore::end(std::string_view session_id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  return true;
}

// The count returned includes sessions that had expired but were still in the map.
std::size_t SessionStore::remove_user(std::string_view user_id) {
  std::unique_lock lock(mu_);
  return std::erase_if(sessions_, [&](const auto& entry) { return entry.second.user_id == user_id; });
}

// Removes what user() never meets: an expired session whose cookie is not sent again would
// otherwise stay in the map.
void SessionStore::prune(MonoInstant now) {
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& entry) { return !live(entry.second, now); });
}

// Counts every stored session, expired ones included until something erases them.
std::size_t SessionStore::size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

std::string BootstrapLink::new_token() {
  auto token = crypto::random_hex(32);
  // Without randomness there is no safe link; the owner signs in with the
  // recovery phrase instead.
  return token ? std::move(*token) : std::string();
}

std::array<std::uint8_t, 32> BootstrapLink::hash_of(std::string_view token) {
  return crypto::sha256(crypto::View(token));
}

// Takes no lock itself; live() and redeem() call it while holding `mu_`. An empty token is refused
// outright, so the empty result of new_token() can never match.
bool BootstrapLink::matches(std::string_view token) const {
  if (!hash_ || token.empty()) return false;
  const auto given = hash_of(token);
  // Compares two 32-byte digests in constant time, so the time taken does not tell how much of a
  // guess was right.
  return crypto::constant_time_eq(crypto::View(given.data(), given.size()), crypto::View(hash_->data(), hash_->size()));
}

// Only looks: the link can still be redeemed afterwards.
bool BootstrapLink::live(std::string_view token) const {
  std::lock_guard lock(mu_);
  return !spent_ && matches(token);
}

bool BootstrapLink::redeem(std::string_view token) {
  std::lock_guard lock(mu_);
  // The test and the setting of `spent_` share one lock, so of two requests with the same token
  // only one gets true. A wrong token does not spend the link.
  if (spent_ || !matches(token)) return false;
  spent_ = true;
  return true;
}

// Has no Max-Age, so the browser drops the cookie when its own session ends.
std::string session_cookie(std::string_view session_id, bool secure) {
  return with_tail("skav_session=", session_id, "; HttpOnly; SameSite=Strict; Path=/", secure);
}

// Max-Age is one day in seconds (24 * 3600), so this cookie outlasts a browser restart.
std::string session_cookie_long(std::string_view session_id, bool secure) {
  return with_tail("skav_session=", session_id, "; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400", secure);
}

// Leaves out HttpOnly, unlike the session cookie, so a page's script can read the token.
std::string csrf_cookie(std::string_view token, bool secure) {
  return with_tail("skav_csrf=", token, "; Path=/; SameSite=Strict", secure);
}

// A browser replaces a cookie only when name and path agree, so Path must stay the same as in the
// cookies set above. Max-Age=0 makes it expire at once.
std::string cleared_session_cookie(bool secure) {
  return with_tail("skav_session=", "", "; Path=/; HttpOnly; SameSite=Strict; Max-Age=0", secure);
}

std::string cleared_csrf_cookie(bool secure) {
  return with_tail("skav_csrf=", "", "; Path=/; SameSite=Strict; Max-Age=0", secure);
}

// Sent only for paths under /auth/accept. Lax, unlike Strict, lets it go along when a link on
// another site leads there.
std::string invite_cookie(std::string_view secret, std::uint64_t max_age, bool secure) {
  return with_tail(std::string(kInviteCookieName) + "=", secret,
                   "; Path=/auth/accept; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(max_age), secure);
}

std::optional<std::string> session_cookie_value(const http::Headers& headers) {
  return cookie_value(headers, kSessionName);
}

// Cuts the header at semicolons and trims each piece: in "a=1; b=2" the name b is found in the
// second piece and gives "2". A piece with the right name but an empty value is passed over and
// the search goes on.
std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name) {
  const auto header = headers.get("Cookie");
  if (!header || !visible(*header)) return std::nullopt;
  std::string_view rest = *header;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = trim(rest.substr(0, semi));
    if (piece.size() >= name.size() && piece.substr(0, name.size()) == name) {
      if (piece.size() == name.size() || piece[name.size()] != '=') return std::nullopt;
      if (piece.size() > name.size() + 1) return std::string(piece.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

std::optional<std::string> bearer_token(const http::Headers& headers) {
  constexpr std::string_view scheme = "Bearer ";
  const auto header = headers.get("Authorization");
  if (!header || !visible(*header)) return std::nullopt;
  // The scheme is matched case-sensitively with its one space. A header of just those 7 characters
  // is refused too, so a returned token is never empty.
  if (header->size() <= scheme.size() || header->substr(0, scheme.size()) != scheme) return std::nullopt;
  return std::string(header->substr(scheme.size()));
}

namespace {

// What a profile file was when a token was checked against it: a token
// stays accepted only while its user's profile is that very file.
struct ProfileStamp {
  // Inode and device tell a file renamed into place from the one before it, even at equal size and
  // time. The change time also moves when the modification time is set back.
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  std::uint64_t size = 0, inode = 0, device = 0;
  friend bool operator==(const ProfileStamp&, const ProfileStamp&) = default;
};
// Seconds and nanoseconds are joined into one number. No stamp means the file could not be
// examined, which agent_token_user treats as no user.
std::optional<ProfileStamp> profile_stamp(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ProfileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                      static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_dev)};
}

// Accepted tokens, so that a script's every request does not read and parse
// the profile and check the signature again (the sign-in layer and the
// handler both ask). Only acceptances are kept; a changed profile (a new
// token generation, another recovery key) sends the token through the
// whole check again.
class AcceptedTokens {
 public:
  static constexpr std::size_t kMaxEntries = 1'024;

  // An entry with another stamp is a miss but stays in place until keep() overwrites it under the
  // same key.
  std::optional<std::string> find(const std::string& key, const ProfileStamp& stamp) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.user;
  }
  void keep(std::string key, ProfileStamp stamp, std::string user) {
    std::lock_guard lock(mu_);
    // At the limit the whole map is dropped instead of choosing entries to evict; each forgotten
    // token goes through the full check once more.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(std::move(key), Entry{stamp, std::move(user)});
  }

 private:
  struct Entry {
    ProfileStamp stamp;
    std::string user;
  };
  // Mutable because find() is const and still has to lock.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};
AcceptedTokens& accepted_tokens() {
  // One cache for the whole process, built on first use; C++ makes that initialisation
  // thread-safe.
  static AcceptedTokens tokens;
  return tokens;
}

}  // namespace

std::optional<std::string> agent_token_user(const std::string& vault_root, std::string_view token) {
  auto id = user::agent_token::decode_user_id(token);
  // The id comes from a token not yet verified, so it must be a plain id before a file path is
  // built from it.
  if (!id || !user::is_plain_id(*id)) return std::nullopt;
  const auto before = profile_stamp(user::profile_path(vault_root, *id));
  if (!before) return std::nullopt;
  std::string key = vault_root;
  // The NUL keeps root and token apart: without it, "/v" with "ab" and "/va" with "b" would give
  // the same key.
  key += '\0';
  key += token;
  // A hit skips loading the profile and verifying the token, but the stat above still runs on
  // every call.
  if (auto user = accepted_tokens().find(key, *before)) return user;
  auto profile = user::load_profile(vault_root, *id);
  if (!profile || !*profile) return std::nullopt;
  // Checked against the profile's current key and token generation, so raising the generation ends
  // the tokens made under the old one.
  auto verified = user::agent_token::verify(token, (*profile)->recovery_pubkey, (*profile)->agent_token_generation);
  if (!verified) return std::nullopt;
  // Kept only when the profile did not change while it was read.
  if (profile_stamp(user::profile_path(vault_root, *id)) == before)
    accepted_tokens().keep(std::move(key), *before, verified->user_id);
  return std::move(verified->user_id);
}

}  // namespace skav::web
