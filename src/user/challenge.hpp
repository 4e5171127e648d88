#pragma once
// The server's memory of outstanding recovery challenges: per user at most
// three, each usable once within 300 seconds of issue. Held in memory only;
// a restart forgets them.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace skav::user {

enum class ChallengeStatus { Valid, Expired, Unknown };

using Challenge = std::array<std::uint8_t, 32>;

class RecoveryChallengeStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds lifetime{300};
  static constexpr std::size_t max_per_user = 3;

  // `now` reads the monotonic clock; tests give their own.
  explicit RecoveryChallengeStore(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

  // A fresh challenge for the user, or "too many active recovery
  // challenges for user" while three are live.
  Result<Challenge> issue(std::string_view user_id);
  // Removes the challenge whatever its age.
  ChallengeStatus consume(std::string_view user_id, const Challenge& challenge);

 private:
  struct Entry {
    Challenge challenge;
    Clock::time_point issued_at;
  };
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Entry>, std::less<>> by_user_;
};

}  // namespace skav::user
