// The vault's state folder, `.skav` at its root: the index, the caches, the
// history and the server's secrets. It stays out of the user's own git:
// the folder skav makes gets a `.gitignore` of `*`. A folder the user made
// is left as they keep it. Every writer below it makes its folders here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace skav::types {

std::string state_dir(const std::string& vault_root);

// mkdir -p of `dir`, the state folder of `vault_root` or a folder below it,
// the state folder first. New folders get `mode` less the umask.
Status create_state_dirs(const std::string& vault_root, const std::string& dir, unsigned mode = 0777);

// The secrets skav keeps in the vault out of the user's own git: each of
// `entries` that no line of the vault's .gitignore holds (white space
// trimmed) is appended, under the comment line `heading` when the file
// held anything before. Errors name the file ("failed to read <path>",
// "failed to write <path>"); anything but a regular file there is refused.
Status ignore_in_vault_git(const std::string& vault_root, std::span<const std::string_view> entries,
                           std::string_view heading);

}  // namespace skav::types
