#include "web/services/static_cache.hpp"

namespace skav::web {

StaticFileCache::StaticFileCache(std::shared_ptr<ChangeWatch> watch) : watch_(std::move(watch)) {}

std::uint64_t StaticFileCache::epoch() const { return watch_ ? watch_->epoch() : 0; }

std::optional<StaticFileCache::Answer> StaticFileCache::find(std::string_view path) const {
  std::uint64_t kept_at = 0;
  std::optional<Answer> answer;
  {
    std::lock_guard lock(mu_);
    const auto it = answers_.find(path);
    if (it == answers_.end()) return std::nullopt;
    answer = it->second;
    kept_at = epoch_;
  }
  if (kept_at == 0 || epoch() != kept_at) return std::nullopt;
  return answer;
}

bool StaticFileCache::watch(std::string_view rel) const { return watch_ && watch_->watch(rel); }

void StaticFileCache::keep(std::string_view path, std::uint64_t epoch, Answer answer) {
  if (epoch == 0) return;
  const std::size_t size = answer.body ? answer.body->bytes.size() : 0;
  if (size > kMaxFileBytes) return;
  std::lock_guard lock(mu_);
  // Answers read at an older count are stale; one read at an older count
  // than those kept is not wanted.
  if (epoch < epoch_) return;
  // A full table starts again: a run of distinct paths costs lookups,
  // never memory beyond the bounds.
  if (epoch != epoch_ || answers_.size() >= kMaxAnswers || bytes_ + size > kMaxBytes) {
    answers_.clear();
    bytes_ = 0;
    epoch_ = epoch;
  }
  if (auto [it, added] = answers_.try_emplace(std::string(path), std::move(answer)); added) bytes_ += size;
}

}  // namespace skav::web
