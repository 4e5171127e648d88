/*
 * Keeps a hash and an expiry time per path; insert and take purge expired records first, and take
 * hashes the bytes it is given to compare.
 */
#include "collab/self_writes.hpp"

#include "merkle/blake3.hpp"

namespace skav::collab {

void SelfWriteSet::expire_locked(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    it = it->second.expires <= now ? records_.erase(it) : std::next(it);
  }
}

void SelfWriteSet::insert(const std::string& path, std::string_view bytes) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  expire_locked(now);
  records_.insert_or_assign(path, Record{merkle::blake3(bytes).to_hex(), now + kSelfWriteLifetime});
}

bool SelfWriteSet::take(const std::string& path, std::string_view bytes) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  expire_locked(now);
  auto it = records_.find(path);
  if (it == records_.end()) return false;
  const bool ours = it->second.hash == merkle::blake3(bytes).to_hex();
  records_.erase(it);
  return ours;
}

// Purges nothing, so it checks the expiry itself; a record expiring exactly now counts as gone, as
// in expire_locked.
bool SelfWriteSet::contains(const std::string& path) const {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = records_.find(path);
  return it != records_.end() && it->second.expires > now;
}

// Expired records still count until the next insert or take.
std::size_t SelfWriteSet::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace skav::collab
