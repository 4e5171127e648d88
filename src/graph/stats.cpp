#include <algorithm>
#include <numeric>

#include "graph/link_graph.hpp"

namespace skav::graph {

namespace {

// Union-find over node indices, union by rank with path compression.
class Components {
 public:
  explicit Components(std::size_t n) : parent_(n), rank_(n, 0) { std::iota(parent_.begin(), parent_.end(), 0u); }
  std::uint32_t root(std::uint32_t x) {
    std::uint32_t r = x;
    while (parent_[r] != r) r = parent_[r];
    while (parent_[x] != r) x = std::exchange(parent_[x], r);
    return r;
  }
  void unite(std::uint32_t a, std::uint32_t b) {
    a = root(a);
    b = root(b);
    if (a == b) return;
    if (rank_[a] < rank_[b]) std::swap(a, b);
    parent_[b] = a;
    if (rank_[a] == rank_[b]) ++rank_[a];
  }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint8_t> rank_;
};

}  // namespace

GraphStats LinkGraph::stats(std::uint64_t top) const {
  GraphStats s;
  s.pages = pages_.size();
  s.links = edges_.size();

  std::unordered_set<Index> targets;
  targets.reserve(edges_.size());
  for (const Edge& e : edges_) targets.insert(e.target);
  s.unique_targets = targets.size();

  s.dead_links = dead_links().size();
  s.orphans = orphans().size();
  s.ambiguous_links = 0;

  Components comps(nodes_.size());
  for (const Edge& e : edges_) comps.unite(e.source, e.target);
  std::vector<std::uint32_t> labels(nodes_.size());
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) labels[i] = comps.root(i);
  std::sort(labels.begin(), labels.end());
  s.connected_components = static_cast<std::uint64_t>(std::unique(labels.begin(), labels.end()) - labels.begin());

  if (top == 0) return s;
  std::vector<MostLinkedPage> linked;
  linked.reserve(pages_.size());
  for (const std::string& page : pages_) linked.push_back({page, in_degree(index_.at(page))});
  std::sort(linked.begin(), linked.end(), [](const MostLinkedPage& a, const MostLinkedPage& b) {
    if (a.backlink_count != b.backlink_count) return a.backlink_count > b.backlink_count;
    return a.page < b.page;
  });
  if (linked.size() > top) linked.resize(static_cast<std::size_t>(top));
  s.most_linked = std::move(linked);
  return s;
}

}  // namespace skav::graph
