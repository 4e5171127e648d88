/*
 * Places the lock file inside the collaboration directory and hands out an exclusive lock on it,
 * for callers to keep throughout a read-modify-write.
 */
#include "user/collab_lock.hpp"

#include "types/state_dir.hpp"
#include "user/server_key.hpp"

namespace skav::user {

std::string collab_lock_path(const std::string& vault_root) {
  return fs::join_path(collab_dir(vault_root), "used-nonces.lock");
}

Result<fs::FileLock> lock_collab(const std::string& vault_root) {
  const std::string dir = collab_dir(vault_root);
  // The lock file lives in this directory, so acquiring would fail without it.
  if (auto s = types::create_state_dirs(vault_root, dir, 0700); !s) return fail(std::move(s.error()));
  const std::string path = collab_lock_path(vault_root);
  auto lock = fs::FileLock::acquire(path);
  if (!lock) return fail(std::move(lock.error()).context("failed to open lock file: " + path));
  return std::move(*lock);
}

}  // namespace skav::user
