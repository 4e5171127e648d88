#include "user/server_key.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "types/state_dir.hpp"
#include "user/random.hpp"
#include "user/recovery.hpp"

namespace skav::user {

namespace {

constexpr std::size_t kKeyBytes = 32;

bool key_file_exists(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status write_key(const std::string& path, crypto::View secret) {
  fs::WriteOptions o;
  o.secret = true;
  o.mode = 0600;
  if (auto s = fs::write_file_atomic(path, secret.text(), o); !s)
    return fail(std::move(s.error()).context("failed to write server key: " + path));
  return {};
}

}  // namespace

Result<ServerKey> ServerKey::from_secret(crypto::View secret32) {
  auto pair = crypto::ed25519_from_seed(secret32);
  if (!pair) return fail(std::move(pair.error()));
  return ServerKey(std::move(*pair));
}

std::string collab_dir(const std::string& vault_root) { return fs::join_path(types::state_dir(vault_root), "collab"); }

Status create_collab_dir(const std::string& vault_root) {
  const std::string dir = collab_dir(vault_root);
  if (auto s = types::create_state_dirs(vault_root, dir, 0700); !s)
    return fail(std::move(s.error()).context("failed to create collab directory: " + dir));
  return {};
}

std::string invite::server_key_path(const std::string& vault_root) {
  return fs::join_path(collab_dir(vault_root), "server.key");
}

Result<ServerKey> load_or_create_server_key(const std::string& vault_root) {
  const std::string path = invite::server_key_path(vault_root);
  if (key_file_exists(path)) {
    auto bytes = fs::read_file(path);
    if (!bytes) return fail(std::move(bytes.error()).context("failed to read server key: " + path));
    crypto::SecretBytes secret(*bytes);
    crypto::memzero(bytes->data(), bytes->size());
    if (secret.size() != kKeyBytes)
      return fail(fmt::format("server key has invalid length ({} bytes, expected 32): {}", secret.size(), path));
    return ServerKey::from_secret(secret);
  }
  if (auto s = create_collab_dir(vault_root); !s) return fail(std::move(s.error()));
  crypto::SecretBytes secret(kKeyBytes);
  random_bytes(secret.span());
  auto key = ServerKey::from_secret(secret);
  if (!key) return key;
  if (auto s = write_key(path, secret); !s) return fail(std::move(s.error()));
  return key;
}

Result<ServerKey> init_server_key(const std::string& vault_root, const std::optional<std::string_view>& phrase) {
  if (!phrase) return load_or_create_server_key(vault_root);
  auto pair = recovery::derive_server_keypair(*phrase);
  if (!pair) return fail(std::move(pair.error()));
  if (auto s = create_collab_dir(vault_root); !s) return fail(std::move(s.error()));
  if (auto s = write_key(invite::server_key_path(vault_root), pair->seed()); !s) return fail(std::move(s.error()));
  return ServerKey(std::move(*pair));
}

Status ensure_collab_gitignore(const std::string& vault_root) {
  static constexpr std::string_view kEntries[] = {".skav/collab/", ".skav/users/", ".skav/sessions/"};
  return types::ignore_in_vault_git(vault_root, kEntries, "# skav collab secrets (auto-added)");
}

}  // namespace skav::user
