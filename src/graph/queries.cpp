#include <algorithm>
#include <utility>

#include "graph/link_graph.hpp"

namespace skav::graph {

std::vector<ForwardLink> LinkGraph::forward_links(std::string_view page) const {
  std::vector<ForwardLink> out;
  auto node = find(page);
  if (!node) return out;
  for (Index e = nodes_[*node].first_out; e != kNone; e = edges_[e].next_out) {
    const Edge& edge = edges_[e];
    LinkEdge w = link(edge);
    out.push_back({nodes_[edge.target].name, std::move(w.source_path), std::move(w.alias), std::move(w.heading),
                   std::move(w.block_ref), w.line, w.is_embed});
  }
  return out;
}

std::vector<Backlink> LinkGraph::backlinks(std::string_view page) const {
  std::vector<Backlink> out;
  auto node = find(page);
  if (!node) return out;
  for (Index e = nodes_[*node].first_in; e != kNone; e = edges_[e].next_in) {
    const Edge& edge = edges_[e];
    out.push_back({nodes_[edge.source].name, std::nullopt, extra(edge.extras, &LinkExtras::alias), edge.line,
                   edge.is_embed});
  }
  return out;
}

std::vector<DeadLink> LinkGraph::dead_links() const {
  std::vector<DeadLink> out;
  for (const Edge& edge : edges_) {
    const std::string& target = nodes_[edge.target].name;
    if (pages_.find(target) == pages_.end()) out.push_back({nodes_[edge.source].name, edge.line, target});
  }
  return out;
}

std::vector<OrphanPage> LinkGraph::orphans() const {
  std::vector<OrphanPage> out;
  for (const std::string& page : pages_) {
    Index node = index_.at(page);
    if (nodes_[node].first_in == kNone) out.push_back({page, out_degree(node)});
  }
  std::sort(out.begin(), out.end(), [](const OrphanPage& a, const OrphanPage& b) { return a.page < b.page; });
  return out;
}

}  // namespace skav::graph
