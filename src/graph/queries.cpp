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

// Looked up once per node, not once per edge: a large vault has ten
// links for every name.
std::vector<bool> LinkGraph::page_nodes() const {
  std::vector<bool> out(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) out[i] = pages_.find(nodes_[i].name) != pages_.end();
  return out;
}

std::vector<DeadLink> LinkGraph::dead_links() const {
  std::vector<DeadLink> out;
  const std::vector<bool> page = page_nodes();
  for (const Edge& edge : edges_)
    if (!page[edge.target]) out.push_back({nodes_[edge.source].name, edge.line, nodes_[edge.target].name});
  return out;
}

std::size_t LinkGraph::dead_link_count() const {
  const std::vector<bool> page = page_nodes();
  std::size_t n = 0;
  for (const Edge& edge : edges_) n += page[edge.target] ? 0 : 1;
  return n;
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
