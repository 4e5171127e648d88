#pragma once
// The collaboration directory `.skav/collab/` and the server's Ed25519 key
// in it, `server.key`: 32 raw secret bytes, 0600 in a 0700 directory. The
// key signs invitation tokens and keys the comment HMAC; it is read afresh
// by every user.
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::user {

// An Ed25519 key pair whose secret is wiped when it is dropped.
class ServerKey {
 public:
  static Result<ServerKey> from_secret(crypto::View secret32);
  explicit ServerKey(crypto::Ed25519Keypair pair) : pair_(std::move(pair)) {}

  const crypto::Ed25519PublicKey& public_key() const { return pair_.public_key; }
  // The 32-byte secret (the seed of the pair).
  crypto::View secret() const { return pair_.seed(); }
  const crypto::Ed25519Keypair& keypair() const { return pair_; }
  crypto::Ed25519Signature sign(crypto::View message) const { return crypto::ed25519_sign(pair_, message); }

 private:
  crypto::Ed25519Keypair pair_;
};

std::string collab_dir(const std::string& vault_root);
// Creates `.skav/collab` (0700 when it is new); the error names the path.
Status create_collab_dir(const std::string& vault_root);

namespace invite {
std::string server_key_path(const std::string& vault_root);
}

// Reads `server.key`, or makes a random one and writes it when there is none.
Result<ServerKey> load_or_create_server_key(const std::string& vault_root);
// With a phrase, the key derived from it at index 1 replaces the file;
// without one, load_or_create_server_key.
Result<ServerKey> init_server_key(const std::string& vault_root, const std::optional<std::string_view>& phrase);
// Appends the collab, users and sessions folders to the vault's .gitignore
// when they are not listed.
Status ensure_collab_gitignore(const std::string& vault_root);

}  // namespace skav::user
