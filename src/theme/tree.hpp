// Copying a theme's tree out of a clone, and finding the themes a clone
// holds. The copy never follows a symbolic link: a theme that links to a
// file or directory outside its repository (a user's keys, a parent
// directory) brings nothing of it along.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace skav::theme {

// What one theme may bring at most; a repository past either fails the
// copy rather than filling the disk.
struct CopyLimits {
  std::uint64_t max_files = 50'000;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

struct CopyStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct CopyOptions {
  CopyLimits limits;
  // Told of each entry passed over for a reason the user may want to know
  // (a symbolic link, a special file).
  std::function<void(std::string_view)> note;
};

// Copies `root` into `dest` (which exists): directories other than .git
// and .github, regular files other than .gitignore and .gitattributes, at
// every depth, keeping the permission bits (without set-id bits). The
// first failure stops the copy; what was copied stays.
Result<CopyStats> copy_theme_tree(const std::string& root, const std::string& dest, const CopyOptions& options = {});

// Copies a whole directory tree, nothing skipped by name; links are not
// followed (a staging directory holds none). Creates `dest`.
Status copy_dir_recursive(const std::string& source, const std::string& dest);

// The directories below `root` (the root itself not counted, .git and
// .github not entered, links not followed) that hold a theme.toml, as
// paths relative to the root, sorted in byte order.
std::vector<std::string> find_theme_dirs(const std::string& root);

}  // namespace skav::theme
