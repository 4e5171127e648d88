// Building the server's vault index again from the files on disk, for
// the routes and tasks that changed or noticed a change in the vault. The
// caller puts the new index in place (IndexLock::replace) and prints its
// slug collisions; the old index stays in service when the scan fails.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/vault_index.hpp"
#include "scanner/names.hpp"
#include "web/app_state.hpp"

namespace skav::web {

// A fresh scan of the vault (the index cache is read and written as by
// every load) and the index over it.
Result<std::shared_ptr<const engine::VaultIndex>> rebuild_vault_index(const std::string& vault_root,
                                                                      const ScanFlags& scan_options);

// Puts a freshly loaded vault in service: the access cache takes its rules'
// version and the index over it replaces the current one, which it returns.
std::shared_ptr<const engine::VaultIndex> install(const AppState& state,
                                                  std::shared_ptr<const vault::LoadedVault> vault);

// The vault path of a page by its slug (the index's own lookup), in the
// index in service when asked; none when no page has the slug.
std::function<std::optional<std::string>(std::string_view slug)> page_paths(std::shared_ptr<const IndexLock> index);

// One entry (page name, path) per file, in scan order: what wikilinks
// resolve against.
std::vector<scanner::PageEntry> page_entries_from_files(const std::vector<types::ParsedFile>& files);

}  // namespace skav::web
