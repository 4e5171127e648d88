// Counting knocks on the sign-in doors: per client key, the instants of the
// requests let through in the last 900 s; a key that used up its budget is
// refused with the seconds it has to wait. The key table holds at most
// kMaxKeys keys after a check: a new key that finds it full first drops
// what expired and then, if need be, the keys whose oldest admission is
// oldest, down to kMaxKeys - 1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_map.hpp"
#include "http/router.hpp"
#include "web/app_state.hpp"
#include "web/clock.hpp"

namespace skav::web {

inline constexpr std::chrono::seconds kRateWindow{900};

class RateLimiter {
 public:
  static constexpr std::size_t kMaxKeys = 10'000;

  explicit RateLimiter(std::uint32_t max_requests, std::chrono::seconds window = kRateWindow,
                       MonoClock clock = system_mono_clock())
      : window_(window), max_requests_(max_requests), clock_(std::move(clock)) {}

  // Admitted: none, and the request is recorded. Refused: the whole seconds
  // to wait (at least 1); nothing is recorded.
  std::optional<std::uint64_t> check(std::string_view key);

  std::size_t key_count() const;
  std::uint32_t max_requests() const { return max_requests_; }

 private:
  void make_room(MonoInstant now);

  std::chrono::steady_clock::duration window_;
  std::uint32_t max_requests_;
  MonoClock clock_;
  mutable std::mutex mu_;
  StringMap<std::vector<MonoInstant>> clients_;
};

// The server's four limiters, each over 900 s.
struct RateLimiters {
  std::shared_ptr<RateLimiter> recover;    // 5: GET and POST /auth/recover
  std::shared_ptr<RateLimiter> register_;  // 10: passkey registration start and finish
  std::shared_ptr<RateLimiter> accept;     // 5: POST /auth/accept
  std::shared_ptr<RateLimiter> auth;       // 30: every POST of the sign-in router

  static std::shared_ptr<RateLimiters> make(const MonoClock& clock = system_mono_clock());
};

// The peer's address without its port ("unknown" without one). Forwarding
// headers never count: anyone can send them.
std::string client_key(const http::Request& request);
// 429, Retry-After, "rate limit exceeded".
http::Response too_many_requests(std::uint64_t wait_seconds);
// The sign-in router's layer: `auth` per client key, over its POSTs.
http::Layer rate_limit_mw(SharedState state);

}  // namespace skav::web
