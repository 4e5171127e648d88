/*
 * Turns the vault's files into an index and puts a loaded vault in service. A rebuild hands its
 * index back for the caller to place, while install() places it itself; lookups by slug go through
 * the shared IndexLock and so follow each replacement.
 */
#include "web/services/vault_index.hpp"

#include "vault/vault.hpp"
#include "web/services/access.hpp"

namespace skav::web {

Result<std::shared_ptr<const engine::VaultIndex>> rebuild_vault_index(const std::string& vault_root,
                                                                      const ScanFlags& scan_options) {
  vault::OpenOptions options{.dir = vault_root,
                             .scan = {.exclude = scan_options.exclude,
                                      .include_hidden = scan_options.include_hidden,
                                      .verbose = scan_options.verbose,
                                      .skip_unreadable = true}};
  auto loaded = vault::load(options);
  if (!loaded) return fail(std::move(loaded.error()));
  // Shared and const from here on: the index is built over this handle rather than over a local
  // that ends with the call.
  auto shared = std::make_shared<const vault::LoadedVault>(std::move(*loaded));
  return std::make_shared<const engine::VaultIndex>(vault::SharedVault(shared));
}

std::shared_ptr<const engine::VaultIndex> install(const AppState& state,
                                                  std::shared_ptr<const vault::LoadedVault> vault) {
  auto index = std::make_shared<const engine::VaultIndex>(vault::SharedVault(vault));
  // Before the replacement, so that the access cache already has the new version when the new
  // index can be read.
  if (state.access) state.access->control().cache().set_version(vault->vault_root_hash);
  state.index->replace(index);
  return index;
}

std::function<std::optional<std::string>(std::string_view slug)> page_paths(std::shared_ptr<const IndexLock> index) {
  // Captures the lock, not an index: a function kept for long still answers from the index in
  // service at each call.
  return [index = std::move(index)](std::string_view slug) -> std::optional<std::string> {
    const auto current = index->read();
    if (auto at = current->file_of_slug(slug)) return current->files()[*at].path;
    return std::nullopt;
  };
}

std::vector<scanner::PageEntry> page_entries_from_files(const std::vector<types::ParsedFile>& files) {
  std::vector<scanner::PageEntry> out;
  out.reserve(files.size());
  for (const types::ParsedFile& f : files) out.push_back({f.page_name, f.path});
  return out;
}

}  // namespace skav::web
