#include "base/fs/dir.hpp"

#include <cerrno>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skav::fs {

namespace {

EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_UNKNOWN: return EntryType::Unknown;
    case DT_REG: return EntryType::Regular;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    default: return EntryType::Other;
  }
}

}  // namespace

tl::expected<std::vector<DirEntry>, OsError> list_dir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return tl::unexpected(OsError{errno});
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return tl::unexpected(OsError{errno});
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), type_of(e->d_type)});
  }
}

std::uint64_t tree_size_bytes(const std::string& dir) {
  auto entries = list_dir(dir);
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const DirEntry& e : *entries) {
    const std::string path = dir + "/" + e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += tree_size_bytes(path);
    else total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

Status remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  if (S_ISDIR(st.st_mode)) {
    auto entries = list_dir(path);
    if (!entries) return fail(entries.error().error());
    for (const DirEntry& e : *entries)
      if (Status s = remove_tree(path + "/" + e.name); !s) return s;
    if (::rmdir(path.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace skav::fs
