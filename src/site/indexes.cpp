#include "site/indexes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace skav::site {

std::optional<std::string> graph_index_budget_warning(std::optional<std::uint64_t> file_size, std::uint64_t pages) {
  std::string message;
  if (file_size && *file_size > kGraphIndexBudget) {
    message = fmt::format("graph-index.json is {:.2f} MB (> 1 MB budget)",
                          static_cast<double>(*file_size) / static_cast<double>(kGraphIndexBudget));
  } else if (pages >= kGraphIndexPageWarning) {
    message = fmt::format("vault has {} pages (≥ {}); graph-index.json will exceed the 1 MB budget", pages,
                          kGraphIndexPageWarning);
  } else {
    return std::nullopt;
  }
  return message + " — consider `skav serve` (server-mode deployment) or link-graph filtering";
}

graph::GraphIndex graph_index(const engine::VaultIndex& index, const std::string& vault_root, std::string vault_name) {
  // The export's own keying, so that the served graph is the built one.
  const graph::SlugMap slugs(index.slug_by_name().begin(), index.slug_by_name().end());
  return graph::export_graph_index(index.graph(), slugs, graph::page_tags(vault_root, index.files()), vault_name);
}

}  // namespace skav::site
