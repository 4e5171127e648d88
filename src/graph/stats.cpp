#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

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

  // Every node's backlinks in one pass over the edges, rather than a walk
  // of each node's list, whose edges lie all over the table.
  std::vector<std::uint64_t> ins(nodes_.size());
  for (const Edge& e : edges_) ++ins[e.target];
  s.unique_targets =
      static_cast<std::uint64_t>(std::count_if(ins.begin(), ins.end(), [](std::uint64_t n) { return n != 0; }));

  s.dead_links = dead_link_count();
  s.orphans = orphans().size();
  s.ambiguous_links = ambiguous_;

  Components comps(nodes_.size());
  for (const Edge& e : edges_) comps.unite(e.source, e.target);
  std::vector<std::uint32_t> labels(nodes_.size());
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) labels[i] = comps.root(i);
  std::sort(labels.begin(), labels.end());
  s.connected_components = static_cast<std::uint64_t>(std::unique(labels.begin(), labels.end()) - labels.begin());

  if (top == 0) return s;
  // Most backlinks first, then by name: a total order, so only the first
  // `top` need sorting, and only their names are copied.
  std::vector<std::pair<std::uint64_t, const std::string*>> linked;
  linked.reserve(pages_.size());
  for (const std::string& page : pages_) linked.emplace_back(ins[index_.at(page)], &page);
  const auto before = [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return *a.second < *b.second;
  };
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(top, linked.size()));
  std::partial_sort(linked.begin(), linked.begin() + static_cast<std::ptrdiff_t>(kept), linked.end(), before);
  s.most_linked.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) s.most_linked.push_back({*linked[i].second, linked[i].first});
  return s;
}

}  // namespace skav::graph
