/*
 * Limits how many attempts one client may make within a sliding window. Each limiter keeps, per
 * client key, the times of the admitted attempts in the order they were recorded, all under one
 * mutex. The layer makes the key from the peer's address, asks the `auth` limiter, and answers 429
 * with the wait when the window is full.
 */
#include "web/layers/rate_limit.hpp"

#include <algorithm>

namespace skav::web {

// Called by check with `mu_` held, so it takes no lock itself. Clients with no time left in the
// window go first; everyone who stays has at least one, which makes the front() below valid.
void RateLimiter::make_room(MonoInstant now) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    std::vector<MonoInstant>& times = it->second;
    std::erase_if(times, [&](MonoInstant t) { return elapsed(t, now) >= window_; });
    it = times.empty() ? clients_.erase(it) : std::next(it);
  }
  if (clients_.size() < kMaxKeys) return;
  std::vector<std::pair<MonoInstant, const std::string*>> oldest;
  oldest.reserve(clients_.size());
  for (const auto& [key, times] : clients_) oldest.emplace_back(times.front(), &key);
  std::stable_sort(oldest.begin(), oldest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Leaves kMaxKeys - 1 clients, room for the one about to be added: at exactly kMaxKeys, one is
  // dropped.
  const std::size_t drop = clients_.size() - (kMaxKeys - 1);
  std::vector<std::string> doomed;
  doomed.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) doomed.push_back(*oldest[i].second);
  for (const std::string& key : doomed) clients_.erase(key);
}

std::optional<std::uint64_t> RateLimiter::check(std::string_view key) {
  const MonoInstant now = clock_();
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    if (clients_.size() >= kMaxKeys) make_room(now);
    it = clients_.emplace(std::string(key), std::vector<MonoInstant>{}).first;
  }
  std::vector<MonoInstant>& times = it->second;
  const auto expired =
      std::find_if(times.begin(), times.end(), [&](MonoInstant t) { return elapsed(t, now) < window_; });
  times.erase(times.begin(), expired);
  // With a limit of 5, the sixth attempt in the window is refused. It is not recorded, so retrying
  // does not lengthen the wait.
  if (times.size() >= max_requests_) {
    const auto left = window_ - elapsed(times.front(), now);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    // The cast cuts fractions, so 0.4 seconds left would give 0; the wait is at least 1.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 1));
  }
  times.push_back(now);
  return std::nullopt;
}

std::size_t RateLimiter::key_count() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::shared_ptr<RateLimiters> RateLimiters::make(const MonoClock& clock) {
  auto r = std::make_shared<RateLimiters>();
  r->recover = std::make_shared<RateLimiter>(5, kRateWindow, clock);
  r->register_ = std::make_shared<RateLimiter>(10, kRateWindow, clock);
  r->accept = std::make_shared<RateLimiter>(5, kRateWindow, clock);
  r->auth = std::make_shared<RateLimiter>(30, kRateWindow, clock);
  return r;
}

std::string client_key(const http::Request& request) {
  std::string_view peer = request.peer;
  if (peer.empty()) return "unknown";
  if (peer.front() == '[') {
    const std::size_t close = peer.find(']');
    if (close == std::string_view::npos) return "unknown";
    return std::string(peer.substr(1, close - 1));
  }
  return std::string(peer.substr(0, peer.rfind(':')));
}

http::Response too_many_requests(std::uint64_t wait_seconds) {
  http::Response res = http::Response::text(429, "rate limit exceeded");
  res.headers.set("Retry-After", std::to_string(wait_seconds));
  return res;
}

http::Layer rate_limit_mw(SharedState state) {
  return [state](http::Request& request, http::Next next) {
    // Attempts count, not page views: only a POST checks a credential, a
    // phrase, a token or a challenge, and onboarding a team from one
    // machine views the sign-in pages many times over.
    if (!state->rate_limiters || request.method != http::Method::Post) return next(request);
    if (auto wait = state->rate_limiters->auth->check(client_key(request))) return too_many_requests(*wait);
    return next(request);
  };
}

}  // namespace skav::web
