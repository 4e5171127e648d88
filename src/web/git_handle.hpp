// The server's handle on the vault's git repository: one repository
// object, used by one request at a time.
#pragma once

#include <mutex>
#include <utility>

#include "history/git_commit.hpp"

namespace skav::web {

class GitRepository {
 public:
  explicit GitRepository(history::GitRepository repo) : repo_(std::move(repo)) {}

  // Runs `f` with the repository while holding its lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(repo_);
  }

 private:
  std::mutex mu_;
  history::GitRepository repo_;
};

}  // namespace skav::web
