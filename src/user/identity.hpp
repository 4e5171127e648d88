#pragma once
// The user's configuration directory (`$XDG_CONFIG_HOME/skav`, else
// `$HOME/.config/skav`; never a relative one) and the identity key in it,
// `identity.key`: the 32 raw secret bytes that sign delegated tokens.
#include <string>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::user::identity {

// Fails when neither variable is set (or both are empty).
Result<std::string> config_dir();
Result<std::string> identity_key_path();

// Writes the secret 0600, creating the directory 0700; never overwrites an
// existing file (a Conflict error then).
Status save_identity_key(const std::string& path, crypto::View secret);

}  // namespace skav::user::identity
