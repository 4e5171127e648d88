// The dashboard's latest commits of the vault's git repository, each with
// a friendly age.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace skav::vault {
class GitHandle;
}

namespace skav::web {

// "just now" under a minute (and for a time in the future), then "<n> min
// ago", "<n> hours ago" and "<n> days ago" in whole units.
std::string commit_age_text(std::int64_t seconds);

// {author, file_count, summary, time} per commit, newest first, at most
// `limit`; empty without a repository. `now` in seconds since 1970.
std::vector<json::Value> recent_commits(const std::shared_ptr<vault::GitHandle>& repo, std::size_t limit,
                                        std::int64_t now);
std::vector<json::Value> recent_commits(const std::shared_ptr<vault::GitHandle>& repo, std::size_t limit);
// The same as a reader who may not see the files `unseen` names (by their
// paths in the repository) sees it (history::git_commit::recent_commits).
std::vector<json::Value> recent_commits(const std::shared_ptr<vault::GitHandle>& repo, std::size_t limit,
                                        std::int64_t now, const std::function<bool(std::string_view path)>& unseen);
inline std::vector<json::Value> recent_git_edits(const std::shared_ptr<vault::GitHandle>& repo, std::size_t limit,
                                                 const std::function<bool(std::string_view path)>& unseen = {}) {
  return recent_commits(repo, limit, static_cast<std::int64_t>(std::time(nullptr)), unseen);
}

}  // namespace skav::web
