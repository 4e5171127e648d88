/*
 * Notes a folder's device and inode, then compares them with what stands at the path later.
 */
#include "vault/root_identity.hpp"

#include <sys/stat.h>

namespace skav::vault {

RootIdentity RootIdentity::of(std::string root) {
  RootIdentity id;
  id.root_ = std::move(root);
  struct stat st {};
  if (::stat(id.root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    id.dev_ = st.st_dev;
    id.ino_ = st.st_ino;
    id.known_ = true;
  }
  return id;
}

Status RootIdentity::check() const {
  struct stat st {};
  // A root that of() could not stat keeps failing here, even if a folder appears at the path
  // later.
  if (!known_ || ::stat(root_.c_str(), &st) != 0) return fail(ErrorKind::NotFound, "the vault folder is gone");
  if (!S_ISDIR(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_)
    return fail(ErrorKind::NotFound, "the vault folder was moved or replaced");
  return {};
}

}  // namespace skav::vault
