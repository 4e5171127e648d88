// The lifecycle points the vault's services reach: `post-index` at the end
// of re-indexing and `post-check` after the vault checks. Discovering and
// running the vault's and the theme's hook programs belongs to the hooks
// module; until it is wired in, reaching a point runs nothing. Hook
// warnings will go to the log sink whatever the verbosity; a failing hook
// is only a warning, and the error is a hook context that cannot be built.
#pragma once

#include <functional>
#include <string>

#include "vault/vault.hpp"

namespace skav::vault {

// `graph`, given, is asked for the graph once a hook is found to run: for
// a vault loaded without its graph (LoadedVault::counted).
Status run_post_index_hooks(const LoadedVault& vault, bool verbose, const LogSink& log = {},
                            const std::function<const graph::LinkGraph&()>& graph = {});
Status run_post_check_hooks(const LoadedVault& vault, const std::string& theme, bool verbose, const LogSink& log = {});

}  // namespace skav::vault
