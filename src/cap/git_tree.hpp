// The Markdown files of a git tree, as `git ls-tree` lists them, and their
// contents through one `git cat-file --batch`.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace skav::cap {

struct GitTreeFile {
  std::string path;  // relative to the vault root, as git stores it
  std::string oid;   // the blob's object id
};

// Runs `git -C <root> ls-tree -r -z --end-of-options <ref>` and keeps the
// blobs whose names end in ".md", in git's order. NUL-separated names come
// back as stored (no quoting of "café.md"); the root is passed as bytes. A
// ref beginning with "-" is refused before git runs, and --end-of-options
// keeps any other ref from being read as an option.
Result<std::vector<GitTreeFile>> git_ls_tree_files(const std::string& root, const std::string& ref);
// Their names alone.
Result<std::vector<std::string>> git_ls_tree_names(const std::string& root, const std::string& ref);

// Output beyond which `git cat-file` is refused rather than cut short.
inline constexpr std::size_t kGitBlobOutputLimit = std::size_t{1} << 30;

// The contents of the blobs, in order, read by one `git cat-file --batch`.
// A blob git cannot give, or output that is not what the batch format says,
// is an error: no page is ever skipped silently.
Result<std::vector<std::string>> git_read_blobs(const std::string& root, const std::vector<GitTreeFile>& files);

}  // namespace skav::cap
