// The lifecycle points that the report commands reach: `post-index` at the
// end of `index` and `post-check` after the `check` report. Discovering and
// running the vault's and the theme's hook programs belongs to the hooks
// module; until it is wired in, reaching a point runs nothing.
#pragma once

#include <string>

#include "main/loader.hpp"

namespace skav::main {

void run_post_index_hooks(const LoadedVault& vault, bool verbose);
void run_post_check_hooks(const LoadedVault& vault, const std::string& theme, bool verbose);

}  // namespace skav::main
