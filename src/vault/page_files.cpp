#include "vault/page_files.hpp"

#include <memory>

#include "base/text/utf8.hpp"
#include "history/jj_backend.hpp"

namespace skav::vault {

scanner::PageReader page_reader(const LoadedVault& vault) {
  if (!vault.snapshot) return scanner::disk_pages(vault.root);
  // The store is opened on the first read, so a front that reads no page
  // pays nothing.
  struct Store {
    std::string root, commit_id;
    std::optional<Result<history::SnapshotFiles>> files;
  };
  auto store = std::make_shared<Store>(Store{vault.root, vault.snapshot->commit_id, std::nullopt});
  return [store](const std::string& path) -> std::optional<std::string> {
    if (!store->files) store->files = history::SnapshotFiles::open(store->root, store->commit_id);
    if (!*store->files) return std::nullopt;
    auto bytes = (**store->files).read(path);
    if (!bytes || !*bytes || !text::is_valid_utf8(**bytes)) return std::nullopt;
    return std::move(**bytes);
  };
}

}  // namespace skav::vault
