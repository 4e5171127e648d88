// The one after-write sequence of every writer of a served vault (the live
// flush, the outside-change merge, the page saves and the API writes, the
// history restore, `watch`): under the vault's re-index lock the vault is
// loaded again, the search index brought up to it page by page, each
// changed file committed to git, a history snapshot taken and the
// historical index stored. Every failure comes back as a value; the caller
// puts the loaded vault in service and runs its hooks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "history/git_commit.hpp"
#include "history/jj_backend.hpp"
#include "history/records.hpp"
#include "scanner/walk.hpp"
#include "vault/reindex.hpp"
#include "vault/root_identity.hpp"
#include "vault/vault.hpp"

namespace skav::vault {

// The repository at the vault's root, behind the one lock every git operation
// of a process holds. While the vault lies in none it is looked for again
// at each use, so a vault made a git repository while a server runs gets
// its commits from the next write on.
class GitHandle {
 public:
  explicit GitHandle(std::string root) : root_(std::move(root)) {}
  // An open repository, the vault being its work tree.
  explicit GitHandle(history::GitRepository repo) : root_(repo.workdir().value_or("")), repo_(std::move(repo)) {}

  // Whether the vault lies in a repository now.
  bool present() {
    std::lock_guard lock(mu_);
    return find();
  }
  // Runs `fn` with the repository under the lock; present() must have
  // said yes.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mu_);
    find();
    return std::forward<F>(fn)(*repo_);
  }
  // Commits one file when the vault lies in a repository now; nothing when
  // it lies in none.
  Result<std::optional<std::string>> commit_file(const std::string& path, const std::string& author_name,
                                                 const std::string& author_id,
                                                 const std::optional<std::string>& message);
  // The file's commits, newest first (as git_commit::file_history gives
  // them), from every file's history walked once and kept up with HEAD;
  // nothing while the vault lies in no repository.
  std::vector<types::GitCommitInfo> file_history(const std::string& path, std::size_t limit);

 private:
  bool find();
  std::string root_;
  std::mutex mu_;
  std::optional<history::GitRepository> repo_;
  std::optional<history::git_commit::FileHistories> histories_;
};

// One changed file and the commit that records it.
struct PageChange {
  std::string path;  // the file written, restored or removed: full path, or relative to the root
  std::string author_name = "skav";
  std::string author_id = "skav";
  std::optional<std::string> message;  // none: "edit: <file name>"
};

struct ChangeRequest {
  std::string root;
  scanner::ScanOptions scan{};
  std::vector<PageChange> pages{};
  // Whether the changed files are committed (to `git`, when given and the
  // vault lies in a repository).
  bool commit = true;
  GitHandle* git = nullptr;
  // The snapshot's author and co-authors; none: the history's default.
  std::optional<history::Author> author{};
  std::vector<history::CoAuthor> co_authors{};
  // Called under the lock as soon as the vault is loaded, before anything
  // else is written: a return here leaves the rest undone (nothing changed).
  std::function<bool(const std::shared_ptr<const LoadedVault>&)> on_loaded{};
  std::chrono::milliseconds lock_wait = kReindexLockWait;
  // The root as the server found it: a root gone or moved since is
  // refused before anything (the lock file included) is made at its path.
  const RootIdentity* root_id = nullptr;
};

enum class ChangeStep { search_index, commit, snapshot, history_index };

struct ChangeFailure {
  ChangeStep step = ChangeStep::search_index;
  std::string path;  // the page of a failed commit
  Error error;
};

struct ChangeReport {
  std::shared_ptr<const LoadedVault> vault;
  bool stopped = false;                             // on_loaded said no
  std::vector<std::optional<std::string>> commits;  // the commit id of each page, in order
  std::optional<std::string> snapshot;              // the change id of the snapshot taken
  std::vector<ChangeFailure> failures;
};

// The sequence; fails with the root's, the lock's or the load's error,
// when nothing was done. One step's failure does not stop the next.
Result<ChangeReport> apply_change(const ChangeRequest& request);

// "search index: ...", "git commit <path>: ...", "snapshot: ...",
// "history index: ..." for one failure.
std::string failure_text(const ChangeFailure& f);

}  // namespace skav::vault
