// The server's shared handle on the vault's git repository: the
// repository behind the one lock every git operation of the server holds.
#pragma once

#include <mutex>
#include <utility>

#include "history/git_commit.hpp"

namespace skav::web {

class GitRepository {
 public:
  explicit GitRepository(history::GitRepository repo) : repo_(std::move(repo)) {}

  // Runs `fn` with the repository under the lock.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(repo_);
  }

 private:
  std::mutex mu_;
  history::GitRepository repo_;
};

}  // namespace skav::web
