/*
 * Flattens the link graph into sorted records, joining nodes to file paths by page name and
 * reducing edges to distinct name pairs.
 */
#include "graph/listing.hpp"

#include <set>
#include <unordered_map>
#include <utility>

#include "graph/pages.hpp"

namespace skav::graph {

GraphListing list_graph(const LinkGraph& graph, const std::vector<types::ParsedFile>& files) {
  std::unordered_map<std::string, const std::string*> path_of;
  // emplace keeps the first path when files share a name; the pointers borrow from `files`.
  for (const auto& f : files) path_of.emplace(f.page_name, &f.path);

  GraphListing out;
  out.nodes.reserve(graph.nodes().size());
  for (const auto& node : graph.nodes()) {
    const auto it = path_of.find(node.name);
    out.nodes.push_back({node.name, it == path_of.end() ? std::nullopt : std::optional(*it->second)});
  }
  sort_by_name(out.nodes, [](const ListedNode& n) -> const std::string& { return n.page; });

  // Two links from A to B on different lines become one pair here.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& e : graph.edges()) pairs.emplace(graph.nodes()[e.source].name, graph.nodes()[e.target].name);
  out.edges.reserve(pairs.size());
  for (const auto& [s, t] : pairs) out.edges.push_back({s, t});
  return out;
}

}  // namespace skav::graph
