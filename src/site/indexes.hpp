// The machine-readable indexes of the site beside the search index: the
// graph document with its size budget, and the page summaries from which
// the server builds the same graph document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <functional>
#include <vector>

#include "engine/vault_index.hpp"
#include "graph/export.hpp"
#include "render/links.hpp"

namespace skav::site {

inline constexpr std::uint64_t kGraphIndexBudget = 1048576;
inline constexpr std::uint64_t kGraphIndexPageWarning = 5000;

// The warning for a graph index over its budget (the file's size, when
// known, wins over the page count), or nothing.
std::optional<std::string> graph_index_budget_warning(std::optional<std::uint64_t> file_size, std::uint64_t pages);

// The graph document's nodes and edges as graph::export_graph_index keys
// them; tags read from each page's frontmatter under `vault_root`.
graph::GraphIndex graph_index(const engine::VaultIndex& index, const std::string& vault_root, std::string vault_name);

// The files of the names several files share, for a graph with a node per
// file of them: each edge's ends as the page body draws its link (`links`).
// Empty when no name is shared. `tags_of` gives a file's tags.
graph::FileNodes file_nodes(const engine::VaultIndex& index, const render::PageLinks& links,
                            const std::function<std::vector<std::string>(std::size_t file)>& tags_of);

}  // namespace skav::site
