// The vault's folder as a server found it when it started. A folder
// renamed, deleted or put back by another one while the server runs must
// not take a write at its old path: the write would make a stray copy of
// the vault there (or a new folder), and the real vault would never see
// it. Every writer asks check() before it writes.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace skav::vault {

class RootIdentity {
 public:
  // The folder at `root` now (its device and inode); a root that cannot
  // be looked at is taken as gone from the start.
  static RootIdentity of(std::string root);

  // Fails (NotFound) when nothing is at the root's path any more ("the
  // vault folder is gone"), or when another folder stands there ("... was
  // moved or replaced"). The message names no path: it may reach a client.
  Status check() const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool known_ = false;
};

}  // namespace skav::vault
