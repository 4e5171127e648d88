#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "graph/link_graph.hpp"

namespace skav::graph {

std::optional<LinkPath> LinkGraph::shortest_path(std::string_view from, std::string_view to,
                                                 std::uint32_t max_depth) const {
  auto start = find(from);
  auto goal = find(to);
  if (!start || !goal) return std::nullopt;
  if (*start == *goal) return LinkPath{std::string(from), std::string(to), 0, {std::string(from)}};

  // Each node's predecessor, fixed when it is first reached.
  std::vector<Index> came_from(nodes_.size(), kNone);
  came_from[*start] = *start;
  std::deque<std::pair<Index, std::uint32_t>> queue{{*start, 0}};
  while (!queue.empty()) {
    auto [node, depth] = queue.front();
    queue.pop_front();
    if (depth >= max_depth) continue;
    for (Index e = nodes_[node].first_out; e != kNone; e = edges_[e].next_out) {
      Index next = edges_[e].target;
      if (came_from[next] != kNone) continue;
      came_from[next] = node;
      if (next == *goal) {
        std::vector<std::string> path;
        for (Index n = next; n != *start; n = came_from[n]) path.push_back(nodes_[n].name);
        path.push_back(nodes_[*start].name);
        std::reverse(path.begin(), path.end());
        std::uint64_t hops = path.size() - 1;
        return LinkPath{std::string(from), std::string(to), hops, std::move(path)};
      }
      queue.emplace_back(next, depth + 1);
    }
  }
  return std::nullopt;
}

Result<std::unordered_set<std::string>> LinkGraph::neighbourhood(std::string_view page, std::uint32_t depth) const {
  auto start = find(page);
  if (!start) return fail(not_found(page));
  std::vector<char> reached(nodes_.size(), 0);
  reached[*start] = 1;
  std::deque<std::pair<Index, std::uint32_t>> queue{{*start, 0}};
  std::unordered_set<std::string> out{nodes_[*start].name};
  auto visit = [&](Index n, std::uint32_t d) {
    if (reached[n]) return;
    reached[n] = 1;
    out.insert(nodes_[n].name);
    queue.emplace_back(n, d);
  };
  while (!queue.empty()) {
    auto [node, d] = queue.front();
    queue.pop_front();
    if (d >= depth) continue;
    for (Index e = nodes_[node].first_out; e != kNone; e = edges_[e].next_out) visit(edges_[e].target, d + 1);
    for (Index e = nodes_[node].first_in; e != kNone; e = edges_[e].next_in) visit(edges_[e].source, d + 1);
  }
  return out;
}

std::string LinkGraph::not_found(std::string_view page) const {
  const std::string q = text::to_lower(page);
  std::vector<std::string> kept;
  for (const auto& [name, node] : index_) {
    (void)node;
    const std::string lower = text::to_lower(name);
    if (lower.find(q) != std::string::npos || q.find(lower) != std::string::npos) kept.push_back(name);
  }
  std::sort(kept.begin(), kept.end());
  if (kept.size() > 5) kept.resize(5);
  if (kept.empty()) return fmt::format("Page not found: '{}'", page);
  return fmt::format("Page not found: '{}'. Did you mean: {}", page, fmt::join(kept, ", "));
}

}  // namespace skav::graph
