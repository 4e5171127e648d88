/*
 * Derives the identity key's path from the environment and writes a new key there, leaving an
 * existing one alone.
 */
#include "user/identity.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/fs/fs.hpp"

namespace skav::user::identity {

Result<std::string> config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset, so HOME is tried next.
  if (xdg != nullptr && *xdg != '\0') return fs::join_path(xdg, "skav");
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::join_path(fs::join_path(home, ".config"), "skav");
  return fail("cannot find the configuration directory: neither XDG_CONFIG_HOME nor HOME is set");
}

Result<std::string> identity_key_path() {
  auto dir = config_dir();
  if (!dir) return dir;
  return fs::join_path(*dir, "identity.key");
}

Status save_identity_key(const std::string& path, crypto::View secret) {
  struct ::stat st {};
  // lstat does not follow links, so even a dangling symbolic link at this path counts as an
  // existing file and gives the conflict.
  if (::lstat(path.c_str(), &st) == 0) return fail(ErrorKind::Conflict, "identity key file already exists: " + path);
  fs::WriteOptions o;
  o.secret = true;
  o.mode = 0600;
  return fs::write_file_atomic(path, secret.text(), o);
}

}  // namespace skav::user::identity
