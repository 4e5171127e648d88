// The vault's state folder, `.skav` at its root: the index, the caches, the
// history and the server's secrets. It stays out of the user's own git:
// the folder skav makes gets a `.gitignore` of `*`. A folder the user made
// is left as they keep it. Every writer below it makes its folders here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace skav::types {

std::string state_dir(const std::string& vault_root);

// The nearest folder at or above `folder` (absolute) that holds a state
// folder, as git finds `.git`; none when no folder up to `/` holds one.
std::optional<std::string> nearest_vault(const std::string& folder);
// The vault `folder` (absolute) is a folder of: the nearest folder above it
// holding a state folder, unless the way down passes through that vault's
// own `.skav` or `.git`. None for a folder of no vault.
std::optional<std::string> enclosing_vault(const std::string& folder);

// mkdir -p of `dir`, the state folder of `vault_root` or a folder below it,
// the state folder first. New folders get `mode` less the umask. A state
// folder is never made in a folder of an enclosing vault: that would cut
// the folder out of the vault it belongs to.
Status create_state_dirs(const std::string& vault_root, const std::string& dir, unsigned mode = 0777);

// The secrets skav keeps in the vault out of the user's own git: each of
// `entries` that no line of the vault's .gitignore holds (white space
// trimmed) is appended, under the comment line `heading` when the file
// held anything before. Errors name the file ("failed to read <path>",
// "failed to write <path>"); anything but a regular file there is refused.
Status ignore_in_vault_git(const std::string& vault_root, std::span<const std::string_view> entries,
                           std::string_view heading);

}  // namespace skav::types
