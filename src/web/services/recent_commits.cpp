/*
 * Turns the repository's latest commits into JSON rows for display, with each commit's time given
 * as an age. The overloads all end in the one that takes `now` and `unseen`; the others fill in
 * the clock or an empty filter.
 */
#include "web/services/recent_commits.hpp"

#include <ctime>

#include <fmt/format.h>

#include "vault/change.hpp"

namespace skav::web {

// Division drops the remainder, and each limit belongs to the next unit: 3599 gives "59 min ago",
// 3600 gives "1 hours ago" and 86400 gives "1 days ago". A negative age falls under the first
// test.
std::string commit_age_text(std::int64_t s) {
  if (s < 60) return "just now";
  if (s < 3600) return fmt::format("{} min ago", s / 60);
  if (s < 86400) return fmt::format("{} hours ago", s / 3600);
  return fmt::format("{} days ago", s / 86400);
}

std::vector<json::Value> recent_commits(const std::shared_ptr<vault::GitHandle>& repo, std::size_t limit,
                                        std::int64_t now) {
  return recent_commits(repo, limit, now, {});
}

std::vector<json::Value> recent_commits(const std::shared_ptr<vault::GitHandle>& repo, std::size_t limit,
                                        std::int64_t now, const std::function<bool(std::string_view path)>& unseen) {
  std::vector<json::Value> rows;
  // A null handle and a handle without a repository both give an empty list, so callers need no
  // test of their own.
  if (!repo || !repo->present()) return rows;
  // The repository is used only inside the callback; the rows are built afterwards from the
  // commits it returned.
  const auto commits =
      repo->with([&](history::GitRepository& r) { return history::git_commit::recent_commits(r, limit, unseen); });
  rows.reserve(commits.size());
  for (const auto& c : commits) {
    json::Value row;
    row["author"] = c.author;
    row["file_count"] = static_cast<std::uint64_t>(c.file_count);
    row["summary"] = c.summary;
    row["time"] = commit_age_text(now - c.time);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<json::Value> recent_commits(const std::shared_ptr<vault::GitHandle>& repo, std::size_t limit) {
  return recent_commits(repo, limit, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace skav::web
