// The one-time steps of `serve --collab` before the server listens: the
// vault's .gitignore keeps the secret folders out of git, the server key
// exists, and with --init-owner the owner's profile is made and the
// owner's recovery phrase shown once, on standard error only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::web {

inline constexpr std::string_view kInsecureCollabWarning =
    "warning: --collab is active on all interfaces without TLS. Set up a TLS reverse-proxy for production use.";
inline constexpr std::string_view kSeedOnCommandLineWarning =
    "warning: --server-key-seed on the command line can be read by other local users (ps, /proc); "
    "set SKAV_SERVER_KEY_SEED instead";

// The .gitignore entries and the server key (derived from `seed` when one
// is given).
Status prepare_collab(const std::string& vault_root, const std::optional<std::string_view>& seed);

// True only when SKAV_INSECURE_COLLAB is exactly "1".
bool insecure_collab_enabled();

// The recovery-phrase box: an empty line, then rows of 54 columns between
// the side bars, one per word ("   1. word"). Wiped when dropped.
crypto::SecretBytes recovery_box(std::string_view phrase);

struct OwnerCreated {
  std::string id;
  std::string name;
  // The hash of the token of the printed sign-in link; none without a link.
  std::optional<std::array<std::uint8_t, 32>> bootstrap_hash;
};

// Makes the vault's owner: refuses when there is one, draws a recovery
// phrase, saves the profile with its public key, and only then writes the
// box, "Owner created: ..." and the bootstrap address (with `port`) to
// `fd`, the address carrying a one-time token whose hash is returned. The
// phrase, the box and the token are wiped before this returns. With a
// public `hostname` the relying party is that host, so a passkey cannot be
// registered through the loopback address: the owner is sent to sign in
// with the phrase at the public /auth/recovery instead.
Result<OwnerCreated> init_owner(const std::string& vault_root, std::string_view owner_name, std::uint16_t port,
                                int fd = 2, const std::optional<std::string>& hostname = std::nullopt);

}  // namespace skav::web
