#include "types/state_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/fs/fs.hpp"

namespace skav::types {

std::string state_dir(const std::string& vault_root) { return fs::join_path(vault_root, ".skav"); }

Status create_state_dirs(const std::string& vault_root, const std::string& dir, unsigned mode) {
  const std::string state = state_dir(vault_root);
  if (!fs::is_dir(state)) {
    if (Status made = fs::create_dirs(state, mode); !made) return made;
    // Best effort: a folder without it still works. Two makers at once
    // write it once.
    const std::string ignore = fs::join_path(state, ".gitignore");
    const int fd = ::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, "*\n", 2);
      ::close(fd);
    }
  }
  return fs::create_dirs(dir, mode);
}

}  // namespace skav::types
