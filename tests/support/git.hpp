// git for test repositories: a fixed author and committer, and none of the
// user's or the system's configuration, so a test makes the same commits
// on every machine.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"

namespace skav::testing {

// Who commits, and when (empty: now; else any date git reads, such as
// "@1767225600 +0000").
struct GitAuthor {
  std::string name = "t";
  std::string email = "t@example.org";
  std::string date = {};
};

struct GitRun {
  int status = -1;  // -1: git did not start or ended without an exit code
  std::string out;
  std::string err;
};

// Runs git in `dir`, whatever its exit; `input`, when given, is its
// standard input.
inline GitRun run_git(const std::string& dir, const std::vector<std::string>& args, const GitAuthor& who = {},
                      std::optional<std::string> input = std::nullopt) {
  proc::Command c("git");
  c.arg("-C").arg(dir).args(args);
  if (input) c.stdin_data(std::move(*input));
  c.env("GIT_AUTHOR_NAME", who.name).env("GIT_AUTHOR_EMAIL", who.email);
  c.env("GIT_COMMITTER_NAME", who.name).env("GIT_COMMITTER_EMAIL", who.email);
  if (!who.date.empty()) c.env("GIT_AUTHOR_DATE", who.date).env("GIT_COMMITTER_DATE", who.date);
  // The user's files (~/.gitconfig, ~/.config/git/ignore) stay out.
  c.env("GIT_CONFIG_NOSYSTEM", "1").env("GIT_CONFIG_GLOBAL", "/dev/null").env("HOME", dir);
  c.env_remove("XDG_CONFIG_HOME");
  auto r = c.run();
  if (!r) return {-1, {}, r.error().error().report()};
  return {r->status.code.value_or(-1), std::move(r->out), std::move(r->err)};
}

// Runs git in `dir` where it has to succeed (anything else fails the test)
// and gives its standard output.
inline std::string git(const std::string& dir, const std::vector<std::string>& args, const GitAuthor& who = {}) {
  GitRun r = run_git(dir, args, who);
  EXPECT_EQ(r.status, 0) << "git " << (args.empty() ? std::string() : args.front()) << ": " << r.err;
  return std::move(r.out);
}

}  // namespace skav::testing
