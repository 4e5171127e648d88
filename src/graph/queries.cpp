#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <utility>

#include "graph/link_graph.hpp"

#include "base/parallel.hpp"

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
    out.push_back(
        {nodes_[edge.source].name, std::nullopt, extra(edge.extras, &LinkExtras::alias), edge.line, edge.is_embed});
  }
  return out;
}

// Looked up once per node, not once per edge: a large vault has ten
// links for every name.
std::vector<std::uint8_t> LinkGraph::page_nodes() const {
  std::vector<std::uint8_t> out(nodes_.size());
  parallel_batches(nodes_.size(), 8192, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = pages_.find(nodes_[i].name) != pages_.end();
  });
  return out;
}

namespace {

// Edges are looked at in batches of this many, on every core.
constexpr std::size_t kEdgeBatch = 1 << 16;

}  // namespace

std::vector<DeadLink> LinkGraph::dead_links() const {
  const std::vector<std::uint8_t> page = page_nodes();
  // Each batch's dead links, joined in edge order.
  std::vector<std::vector<DeadLink>> found((edges_.size() + kEdgeBatch - 1) / kEdgeBatch);
  parallel_batches(edges_.size(), kEdgeBatch, [&](std::size_t begin, std::size_t end) {
    std::vector<DeadLink>& out = found[begin / kEdgeBatch];
    for (std::size_t e = begin; e < end; ++e) {
      const Edge& edge = edges_[e];
      if (!page[edge.target]) out.push_back({nodes_[edge.source].name, edge.line, nodes_[edge.target].name});
    }
  });
  std::size_t total = 0;
  for (const auto& batch : found) total += batch.size();
  std::vector<DeadLink> out;
  out.reserve(total);
  for (auto& batch : found) std::move(batch.begin(), batch.end(), std::back_inserter(out));
  return out;
}

std::size_t LinkGraph::dead_link_count() const {
  const std::vector<std::uint8_t> page = page_nodes();
  std::atomic<std::size_t> n{0};
  parallel_batches(edges_.size(), kEdgeBatch, [&](std::size_t begin, std::size_t end) {
    std::size_t here = 0;
    for (std::size_t e = begin; e < end; ++e) here += page[edges_[e].target] ? 0 : 1;
    n += here;
  });
  return n;
}

std::vector<OrphanPage> LinkGraph::orphans() const {
  // Every page is a node of its own name: the nodes are gone through in
  // place of looking each page up.
  const std::vector<std::uint8_t> page = page_nodes();
  std::vector<OrphanPage> out;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Index node = static_cast<Index>(i);
    if (page[i] && nodes_[i].first_in == kNone) out.push_back({nodes_[i].name, out_degree(node)});
  }
  std::sort(out.begin(), out.end(), [](const OrphanPage& a, const OrphanPage& b) { return a.page < b.page; });
  return out;
}

}  // namespace skav::graph
