/*
 * Brings what is derived from a vault up to date after pages were written, and guards the git
 * repository used on the way. apply_change takes the re-index lock, loads the vault, then updates
 * the search index, commits pages through GitHandle, takes a snapshot and stores its index. Errors
 * up to the load are returned; later ones are collected in the report. GitHandle's methods share
 * one mutex over the repository and the cached histories.
 */
#include "vault/change.hpp"

#include "history/access.hpp"
#include "history/service.hpp"

namespace skav::vault {

namespace {}  // namespace

// Call with mu_ held, as this may fill repo_. A repository once found is kept for the handle's
// life; a failed open leaves repo_ empty.
bool GitHandle::find() {
  if (repo_) return true;
  if (auto found = history::GitRepository::open(root_)) repo_.emplace(std::move(*found));
  return repo_.has_value();
}

Result<std::optional<std::string>> GitHandle::commit_file(const std::string& path, const std::string& author_name,
                                                          const std::string& author_id,
                                                          const std::optional<std::string>& message) {
  std::lock_guard lock(mu_);
  if (!find()) return std::optional<std::string>();
  auto id = history::git_commit::commit_file(*repo_, path, author_name, author_id, message);
  if (!id) return fail(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

std::vector<types::GitCommitInfo> GitHandle::file_history(const std::string& path, std::size_t limit) {
  std::lock_guard lock(mu_);
  if (!find()) return {};
  // Cached histories serve one limit: another limit discards them and walks again, so callers that
  // alternate between two limits rebuild each time.
  if (!histories_ || histories_->limit() != limit)
    histories_ = history::git_commit::FileHistories::for_head(*repo_, limit, root_);
  else histories_->update(*repo_);
  return histories_->of(path, limit);
}

Result<ChangeReport> apply_change(const ChangeRequest& request) {
  if (request.root_id)
    if (Status st = request.root_id->check(); !st) return fail(std::move(st.error()));
  // Held until the function returns, so a slow on_loaded keeps other writers waiting.
  auto held = lock_reindex(request.root, request.lock_wait);
  if (!held) return fail(std::move(held.error()));
  auto loaded = load(OpenOptions{.dir = request.root, .scan = request.scan});
  if (!loaded) return fail(std::move(loaded.error()));
  ChangeReport report;
  report.vault = std::make_shared<const LoadedVault>(std::move(*loaded));
  const LoadedVault& vault = *report.vault;
  // A stopped report has an empty commits list, not one slot per page.
  if (request.on_loaded && !request.on_loaded(report.vault)) {
    report.stopped = true;
    return report;
  }
  // Page by page: the index's recorded state names what changed.
  if (auto st = update_search_index(request.root, vault.files, {}); !st)
    report.failures.push_back({ChangeStep::search_index, {}, std::move(st.error())});
  // Sized up front so that commits[i] belongs to pages[i]: if the second of three commits fails,
  // slots 0 and 2 hold ids and slot 1 stays empty. A slot is also empty when no repository was
  // found.
  report.commits.resize(request.pages.size());
  if (request.commit && request.git) {
    for (std::size_t i = 0; i < request.pages.size(); ++i) {
      const PageChange& p = request.pages[i];
      auto id = request.git->commit_file(p.path, p.author_name, p.author_id, p.message);
      if (!id) report.failures.push_back({ChangeStep::commit, p.path, std::move(id.error())});
      else report.commits[i] = std::move(*id);
    }
  }
  const std::optional<std::string>& hash = vault.vault_root_hash;
  auto snap = history::take_snapshot(request.root, hash, request.author, request.co_authors,
                                     history::vault_walk_lister(request.scan));
  if (!snap) {
    report.failures.push_back({ChangeStep::snapshot, {}, std::move(snap.error())});
  } else if (*snap) {
    // An empty result is no failure, but then no historical index is stored either.
    report.snapshot = **snap;
    if (hash)
      if (Status st = history::save_historical_index(request.root, *hash, vault.files); !st)
        report.failures.push_back({ChangeStep::history_index, {}, std::move(st.error())});
  }
  return report;
}

std::string failure_text(const ChangeFailure& f) {
  switch (f.step) {
    case ChangeStep::search_index: return "search index: " + f.error.one_line();
    case ChangeStep::commit: return "git commit " + f.path + ": " + f.error.one_line();
    case ChangeStep::snapshot: return "snapshot: " + f.error.one_line();
    case ChangeStep::history_index: break;
  }
  return "history index: " + f.error.one_line();
}

}  // namespace skav::vault
