// Which git commit the vault was at, and whether its work tree had changes:
// the provenance recorded with reasoning results.
#pragma once

#include <optional>
#include <string>

namespace skav::history {

struct GitHeadState {
  std::optional<std::string> git_commit;  // 40 hex digits as found
  std::optional<bool> git_dirty;
  friend bool operator==(const GitHeadState&, const GitHeadState&) = default;
};

// Finds `.git` in the directory or one of its parents, reads the commit HEAD
// names from the git directory (loose ref, else packed-refs), and asks
// `git status --porcelain` for the dirty flag. Never fails: what cannot be
// found or run is left absent.
GitHeadState git_head_state(const std::string& vault_dir);

}  // namespace skav::history
