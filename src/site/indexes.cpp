/*
 * Builds the graph document and the warning about its size. graph_index gathers slugs and tags
 * and, when several files share a page name, calls file_nodes to give each of those files a node
 * of its own. file_nodes first numbers the files, then walks their links in step with the graph's
 * edges to find which file each edge reaches.
 */
#include "site/indexes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "scanner/names.hpp"
#include "site/cards/transclusion_cards.hpp"

namespace skav::site {

std::optional<std::string> graph_index_budget_warning(std::optional<std::uint64_t> file_size, std::uint64_t pages) {
  std::string message;
  if (file_size && *file_size > kGraphIndexBudget) {
    // A file of 1572864 bytes is reported as 1.50 MB.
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
  graph::FileNodes split;
  if (!index.ambiguous_names().empty())
    split = file_nodes(index, page_links(index), [&](std::size_t file) {
      // Asked for one file at a time, so the map holds at most that file's tags and the first
      // entry is the right one.
      graph::TagsMap one = graph::page_tags(vault_root, {index.files()[file]});
      return one.empty() ? std::vector<std::string>{} : std::move(one.begin()->second);
    });
  return graph::export_graph_index(index.graph(), slugs, graph::page_tags(vault_root, index.files()), vault_name,
                                   &split);
}

graph::FileNodes file_nodes(const engine::VaultIndex& index, const render::PageLinks& links,
                            const std::function<std::vector<std::string>(std::size_t file)>& tags_of) {
  using graph::FileNodes;
  const auto& files = index.files();
  const graph::LinkGraph& g = index.graph();
  FileNodes out;
  if (index.ambiguous_names().empty()) return out;
  // Maps a file's position in the index to its position in out.files. With two files named Note at
  // 0 and 1 and an unshared Index at 2, it becomes 0, 1, kNone.
  out.of_input.assign(files.size(), FileNodes::kNone);
  // This pass has to finish before the links are walked, since a link may lead to a file later in
  // the list.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!index.ambiguous_names().contains(files[i].page_name)) continue;
    const auto node = g.find(files[i].page_name);
    if (!node) continue;
    out.of_input[i] = static_cast<std::uint32_t>(out.files.size());
    out.files.push_back({*node, index.file_slugs()[i], tags_of(i)});
  }
  // The graph's edges come in file and link order, one per link but those
  // to attachments: each is matched with its link, and leads where the
  // page body's link leads.
  out.edge_target.assign(g.edges().size(), FileNodes::kNone);
  std::size_t k = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view dir = scanner::folder_of(files[i].path);
    for (const types::WikiLink& l : files[i].links) {
      std::optional<std::size_t> reached;
      if (l.target_page.empty() && (l.heading || l.block_ref)) {
        reached = i;  // a place on its own page
      } else {
        const render::LinkTarget* t = links.find(l.raw_target, dir);
        // Attachments have no edge, so k must stay where it is; advancing it would pair the
        // following links with the wrong edges.
        if (t && t->is_file()) continue;
        if (t) reached = index.file_of_slug(t->slug);
      }
      if (k >= g.edges().size() || g.edges()[k].file != i || g.edges()[k].line != l.line) {
        // Not the graph's own reading: the names stay whole.
        out.edge_target.assign(g.edges().size(), FileNodes::kNone);
        return out;
      }
      // The target stays kNone when the link reaches no file or one whose name is not shared. In
      // the example above, a link from Index to the second Note sets its edge's target to 1.
      if (reached && *reached < out.of_input.size()) out.edge_target[k] = out.of_input[*reached];
      ++k;
    }
  }
  return out;
}

}  // namespace skav::site
