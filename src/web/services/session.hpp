// Who is asking, in collaborative mode: the in-memory store of web sessions
// (named by the `skav_session` cookie), each with its anti-forgery token,
// the exact cookie texts, the Cookie and Authorization header readers and
// the agent-token check against the user's profile.
//
// Sessions live in memory only; stopping the server ends them all. A
// session ends 86,400 s after it was made, or after 1,800 s without a
// lookup; both bounds are inclusive, measured on the monotonic clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/string_map.hpp"
#include "http/message.hpp"
#include "web/clock.hpp"

namespace skav::web {

inline constexpr std::chrono::seconds kSessionLifetime{86'400};
inline constexpr std::chrono::seconds kSessionIdle{1'800};

struct Session {
  std::string user_id;
  std::string csrf_token;  // 64 lower-case hex digits, fixed for the session's life
  MonoInstant created_at;
  MonoInstant last_seen;
};

// 16 random bytes shaped as a version-4 UUID, hashed with BLAKE3: 64
// lower-case hex digits. Session ids and CSRF tokens are both of this form.
std::string generate_token();

class SessionStore {
 public:
  explicit SessionStore(MonoClock clock = system_mono_clock()) : clock_(std::move(clock)) {}

  // A new session for the user; its id.
  std::string create(std::string_view user_id);
  // The user of a live session, renewing it; an expired one is removed.
  std::optional<std::string> user(std::string_view session_id);
  // The session's token, without a lifetime check or renewal.
  std::optional<std::string> csrf_token(std::string_view session_id) const;
  // The user's sessions that are live now; nothing is removed.
  std::size_t count_live(std::string_view user_id) const;
  // Ends the session now (its user signed out); whether there was one.
  bool end(std::string_view session_id);
  // Ends every session of the user (a removed account); how many ended.
  std::size_t remove_user(std::string_view user_id);
  // Removes every session expired at `now`.
  void prune(MonoInstant now);
  void prune() { prune(clock_()); }

  std::size_t size() const;
  MonoInstant now() const { return clock_(); }

 private:
  static bool live(const Session& s, MonoInstant now);

  MonoClock clock_;
  mutable std::shared_mutex mu_;
  StringMap<Session> sessions_;
};

// The owner's one-time sign-in link of the first run: `skav serve
// --init-owner` prints it once with a random token and the server keeps
// only the token's hash, in memory. The token is redeemed once; a link
// without a token (another start, a `--hostname` run) redeems nothing.
class BootstrapLink {
 public:
  BootstrapLink() = default;
  explicit BootstrapLink(const std::array<std::uint8_t, 32>& token_hash) : hash_(token_hash) {}

  // A new token: 32 random bytes as 64 hex digits.
  static std::string new_token();
  static std::array<std::uint8_t, 32> hash_of(std::string_view token);

  // Whether `token` is the link's and not redeemed yet.
  bool live(std::string_view token) const;
  // True once, for the link's own token.
  bool redeem(std::string_view token);

 private:
  bool matches(std::string_view token) const;

  mutable std::mutex mu_;
  std::optional<std::array<std::uint8_t, 32>> hash_;
  bool spent_ = false;
};

// The Set-Cookie values. The short form lives as long as the browser
// session, the long one 86,400 s; `secure` (an https origin) adds
// "; Secure".
std::string session_cookie(std::string_view session_id, bool secure = false);
std::string session_cookie_long(std::string_view session_id, bool secure = false);
std::string csrf_cookie(std::string_view token, bool secure = false);
// The Set-Cookie values that make the browser forget both.
std::string cleared_session_cookie(bool secure = false);
std::string cleared_csrf_cookie(bool secure = false);
// The browser that accepted an invitation: its secret, sent back only to
// the acceptance page, for `max_age` seconds (the invitation's lifetime).
// Lax, so that opening the link again from a mail keeps it.
inline constexpr std::string_view kInviteCookieName = "skav_invite";
std::string invite_cookie(std::string_view secret, std::uint64_t max_age, bool secure = false);

// The value of the first non-empty `skav_session` piece of the first
// Cookie header; none when the header holds a byte outside tab and visible
// ASCII, or a piece that starts with the name but is not followed by "=".
std::optional<std::string> session_cookie_value(const http::Headers& headers);
// The same reading for the cookie `name`.
std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name);
// What follows "Bearer " (that case, one space) in the first Authorization
// header, not trimmed; none when there is nothing after it.
std::optional<std::string> bearer_token(const http::Headers& headers);
// The user whose profile the agent token verifies against; none for any
// failure (the reason is dropped).
std::optional<std::string> agent_token_user(const std::string& vault_root, std::string_view token);

}  // namespace skav::web
