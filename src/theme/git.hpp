// Fetching a theme with the `git` program: a clone into a temporary
// directory, the checkout of a commit when one is asked for, the commit
// that was installed, and the copy of the theme's root into the staging
// directory. git never prompts (no terminal, GIT_TERMINAL_PROMPT=0, ssh in
// batch mode), gets the user's text only after "--", and is killed at a
// deadline, so an unreachable or stalling host fails rather than hangs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/proc/proc.hpp"
#include "theme/source.hpp"
#include "theme/tree.hpp"

namespace skav::theme {

struct GitSettings {
  std::string program = "git";
  // Each git run: a clone of a large repository over a slow link still
  // finishes, a host that accepts and then stalls does not hold the
  // command forever.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
};

struct InstallOutcome {
  std::string commit;  // as `git rev-parse HEAD` printed it, trimmed
  std::uint64_t files_copied = 0;
  std::uint64_t bytes_copied = 0;
};

// "git is required … not found on PATH" with an install hint, or
// "failed to run git: <reason>".
Error git_spawn_error(const proc::ProcError& e);

// `git clone [--depth 1] [--branch <ref>] -- <url> <target>`; a failure is
// "git clone failed: <stderr>" with a hint on the network, on a missing
// repository, or naming the url.
Status git_clone(const std::optional<std::string>& ref, const std::string& url, const std::string& target, bool shallow,
                 const GitSettings& git = {});

// The outer message of a failure after the clone succeeded: "failed to copy
// the theme from <url>: <reason>".
inline constexpr std::string_view kCopyFailed = "failed to copy the theme";

// Clones `source` into a temporary directory (removed at the end), checks
// out a commit-like ref, copies the theme root (the clone or its `path`)
// into `dest` (created when missing).
Result<InstallOutcome> install_from_git(const InstallSource& source, const std::string& dest,
                                        const CopyOptions& copy = {}, const GitSettings& git = {});

}  // namespace skav::theme
