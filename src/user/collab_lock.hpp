#pragma once
// The one lock of the collaboration stores: `.skav/collab/used-nonces.lock`,
// held exclusively by every read-modify-write of the pending invitations,
// the used nonces and the access requests, so that no change is lost to a
// writer in another thread or process.
#include <string>

#include "base/error.hpp"
#include "base/fs/fs.hpp"

namespace skav::user {

std::string collab_lock_path(const std::string& vault_root);
// Creates `.skav/collab` when missing, then waits for the lock.
Result<fs::FileLock> lock_collab(const std::string& vault_root);

}  // namespace skav::user
