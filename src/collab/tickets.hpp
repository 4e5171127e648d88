// Single-use tickets that admit a browser to a page's websocket in
// collaborative mode: 64 lower-case hex digits (the BLAKE3 digest of a
// random version-4 UUID), redeemable once, within 30 seconds of issue.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace skav::collab {

class TicketStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLifetime = std::chrono::seconds(30);

  TicketStore();

  // A new ticket for the user. Tickets past their lifetime are dropped
  // first, so that the store holds only what can still be redeemed.
  Result<std::string> issue(std::string_view user_id);
  // The ticket's user when it was issued at most 30 seconds ago; the
  // ticket is used up either way.
  std::optional<std::string> redeem(std::string_view ticket);
  std::size_t size() const;

  // For tests: the clock the store reads.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Issued {
    std::string user;
    Clock::time_point at;
  };
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;  // the ticket lock
  std::map<std::string, Issued, std::less<>> tickets_;
};

}  // namespace skav::collab
