// The web server's direct operations on the vault's git repository:
// committing one page, reading a file at a commit, the patch of one file in
// one commit, and a file's commit history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "history/records.hpp"

namespace skav::history {

// An open git repository (a work tree, or bare). Not thread-safe: callers
// share it behind their git lock.
class GitRepository {
 public:
  // The first repository at `path` or one of its parents.
  static Result<GitRepository> discover(const std::string& path);
  // Exactly the repository at `path`.
  static Result<GitRepository> open(const std::string& path);

  GitRepository(GitRepository&&) noexcept;
  GitRepository& operator=(GitRepository&&) noexcept;
  ~GitRepository();

  // The work directory without a trailing "/"; nothing for a bare one.
  std::optional<std::string> workdir() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit GitRepository(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace git_commit {

// Commits the file at `path` (relative to the work directory, or absolute
// inside it) as it is in the work tree (a missing file is committed as
// removed) on top of HEAD's tree, moving HEAD. Only that path changes:
// whatever else the user has staged stays staged and out of the commit.
// The index entry of the path is brought up to date too. The identity is
// `author_name` <`author_id`@vault>; the message defaults to
// "edit: <file name>". Returns the new commit id (40 hex digits).
Result<std::string> commit_file(GitRepository& repo, const std::string& path, const std::string& author_name,
                                const std::string& author_id, const std::optional<std::string>& message);

// The file's content at a commit (full 40-digit id) when it is UTF-8 text.
std::optional<std::string> file_at_commit(GitRepository& repo, const std::string& commit_id, const std::string& path);

// The patch of one file in one commit against its first parent; empty on
// any failure.
std::string file_diff(GitRepository& repo, const std::string& commit_id, const std::string& path);

// One commit as the dashboard lists it.
struct RecentCommit {
  std::string author;          // "unknown" without a UTF-8 name
  std::string summary;         // the message's first line; "" without a UTF-8 message
  std::int64_t time = 0;       // seconds since 1970
  std::size_t file_count = 0;  // files changed against the first parent; every tree entry of a first commit
};

// The newest commits from HEAD, by commit time, at most `limit` ids taken
// from the walk (one that does not load counts but is left out). Never
// fails: a problem shortens or empties the list.
std::vector<RecentCommit> recent_commits(GitRepository& repo, std::size_t limit);
// The same as a reader who may not see the files `unseen` names (by their
// paths in the repository) sees it: a commit that changed only such files
// is passed over as if never made (the list still holds up to `limit`
// others), and one that changed others too counts only those.
std::vector<RecentCommit> recent_commits(GitRepository& repo, std::size_t limit,
                                         const std::function<bool(std::string_view path)>& unseen);

// The commits reachable from HEAD that touched the file, newest first: one
// walk of every commit for this one path (FileHistories for many paths).
std::vector<GitCommitInfo> file_history(GitRepository& repo, const std::string& path, std::size_t limit);

// The commit HEAD points at directly (40 hex digits); none for an unborn
// branch, a broken reference or a symbolic one without a direct target.
std::optional<std::string> head_commit(GitRepository& repo);

// How many commits of a file the page view and the static build list.
inline constexpr std::size_t kFileHistoryLimit = 100;

// Where every file's git history is kept between runs, under the vault's
// own folder (a cache: removing it costs one walk).
std::string history_cache_file(const std::string& vault_root);

// Every file's history from HEAD, gathered in one walk of the commits: each
// commit is diffed once against its first parent (a root commit: every
// entry of its tree) and added to the list of each path it changed, at most
// `limit` a path. of() gives what file_history gives for that path, so a
// build asks for thousands of pages at the cost of one walk.
class FileHistories {
 public:
  FileHistories() = default;
  static FileHistories walk(GitRepository& repo, std::size_t limit);
  // The lists for HEAD now: read from the vault's history_cache_file when
  // it was written for this HEAD and limit, else walked and written there
  // (the file is only a cache: a failed write costs the next caller a walk).
  static FileHistories for_head(GitRepository& repo, std::size_t limit, const std::string& vault_root);
  // Brought to HEAD now: commits made on top of the walked HEAD in a line
  // are put in front; anything else is walked again.
  void update(GitRepository& repo);

  // Newest first, at most `limit` (and this walk's limit) entries.
  std::vector<GitCommitInfo> of(const std::string& path, std::size_t limit) const;
  const std::optional<std::string>& head() const { return head_; }
  std::size_t limit() const { return limit_; }

 private:
  friend struct FileHistoriesAccess;
  std::optional<std::string> head_;
  std::size_t limit_ = 0;
  std::vector<GitCommitInfo> commits_;
  // Each path's commits as indexes into commits_, newest first.
  std::map<std::string, std::vector<std::uint32_t>> files_;
};

// The ".md" files (case-sensitive) that differ between the trees of two
// commits (a missing commit is the empty tree), joined to `base_dir`, each
// once, in diff order (each delta's new path, then its old one). Empty
// when `new_id` is none; the error when the diff fails.
Result<std::vector<std::string>> changed_markdown_files(GitRepository& repo, const std::optional<std::string>& old_id,
                                                        const std::optional<std::string>& new_id,
                                                        const std::string& base_dir);

// A commit's author (name, e-mail): "(unknown)" and "unknown" stand for
// text that is not UTF-8; none when the commit cannot be found.
std::optional<std::pair<std::string, std::string>> commit_author(GitRepository& repo, const std::string& id);

}  // namespace git_commit

}  // namespace skav::history
