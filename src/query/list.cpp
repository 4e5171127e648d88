/*
 * Turns a vault's file records into a listing ordered by page name, whether the records come from
 * a fresh scan or from the caller.
 */
#include "query/list.hpp"

#include <utility>

#include "graph/pages.hpp"
#include "vault/vault.hpp"

namespace skav::query {

Result<ListResult> list(const ListRequest& request) {
  auto files = vault::scan_vault_names(request.root, request.scan);
  if (!files) return fail(std::move(files.error()));
  return list_of(std::move(*files));
}

ListResult list_of(std::vector<types::ParsedFile> files) {
  ListResult result;
  result.pages.reserve(files.size());
  // Names and paths are moved out, which is allowed because files is taken by value.
  for (auto& f : files) result.pages.push_back({std::move(f.page_name), std::move(f.path)});
  graph::sort_by_name(result.pages, [](const ListedPage& p) -> const std::string& { return p.page; });
  result.total = result.pages.size();
  return result;
}

}  // namespace skav::query
