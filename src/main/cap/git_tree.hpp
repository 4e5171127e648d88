// The Markdown files of a git tree, as `git ls-tree` lists them.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace skav::main {

// Runs `git -C <root> ls-tree -r --name-only --end-of-options <ref>` and
// keeps the lines ending in ".md", in git's order. A ref beginning with
// "-" is refused before git runs, and --end-of-options keeps any other
// ref from being read as an option.
Result<std::vector<std::string>> git_ls_tree_names(const std::string& root, const std::string& ref);

}  // namespace skav::main
