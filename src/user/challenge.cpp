/*
 * Issues random challenges per user and accepts each one once. issue stores an entry that consume
 * later looks up and removes, both under the same mutex. Expired entries leave only when their
 * user asks for a new challenge or presents one.
 */
#include "user/challenge.hpp"

#include <algorithm>

#include "user/random.hpp"

namespace skav::user {

Result<Challenge> RecoveryChallengeStore::issue(std::string_view user_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Clock::time_point now = now_();
  auto it = by_user_.find(user_id);
  if (it != by_user_.end()) {
    auto& list = it->second;
    // An entry stamped after `now` has no age yet and stays.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Entry& e) { return e.issued_at <= now && now - e.issued_at >= lifetime; }),
               list.end());
    // Tested after the expired entries are dropped, so old challenges do not use up the user's
    // allowance.
    if (list.size() >= max_per_user) return fail(ErrorKind::Refused, "too many active recovery challenges for user");
  }
  Entry e{};
  random_bytes(e.challenge);
  e.issued_at = now_();
  if (it == by_user_.end()) it = by_user_.emplace(std::string(user_id), std::vector<Entry>{}).first;
  it->second.push_back(e);
  return e.challenge;
}

ChallengeStatus RecoveryChallengeStore::consume(std::string_view user_id, const Challenge& challenge) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = by_user_.find(user_id);
  if (it == by_user_.end()) return ChallengeStatus::Unknown;
  auto& list = it->second;
  auto found = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.challenge == challenge; });
  if (found == list.end()) return ChallengeStatus::Unknown;
  const Clock::time_point issued = found->issued_at;
  // Removed before its age is judged: a challenge is spent even when the answer is Expired, and a
  // second try gets Unknown.
  list.erase(found);
  const Clock::time_point now = now_();
  if (issued <= now && std::chrono::duration_cast<std::chrono::seconds>(now - issued) >= lifetime)
    return ChallengeStatus::Expired;
  return ChallengeStatus::Valid;
}

}  // namespace skav::user
