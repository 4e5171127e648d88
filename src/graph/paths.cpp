/*
 * Searches the link graph breadth-first, so nodes are reached in order of fewest hops. The links
 * leaving a node are chained from first_out through next_out, those entering it from first_in
 * through next_in, and kNone ends a chain. Each search marks a node when it is queued, which keeps
 * cycles from queuing it again. The depth limit is tested when a node is taken off the queue, so a
 * node at the limit is reached but not expanded.
 */
#include <algorithm>
#include <deque>
#include <set>
#include <tuple>
#include <utility>

#include "base/fuzzy/fuzzy.hpp"
#include "graph/link_graph.hpp"

namespace skav::graph {

std::optional<LinkPath> LinkGraph::shortest_path(std::string_view from, std::string_view to,
                                                 std::uint32_t max_depth) const {
  auto start = find(from);
  auto goal = find(to);
  if (!start || !goal) return std::nullopt;
  // Both ends on one node make a path of zero hops, even with a max_depth of 0.
  if (*start == *goal) return LinkPath{std::string(from), std::string(to), 0, {std::string(from)}};

  // Each node's predecessor, fixed when it is first reached.
  std::vector<Index> came_from(nodes_.size(), kNone);
  // The start is its own predecessor, so a link back to it counts as reached and can't overwrite
  // the mark.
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
        // For A to B to C this collects C, B, then A is added below; reversed, that is three names
        // and 2 hops.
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

std::vector<WalkedLink> LinkGraph::walk(std::string_view page, std::uint64_t depth, WalkDirection direction) const {
  std::vector<WalkedLink> out;
  auto start = find(page);
  if (!start) return out;
  const bool forward = direction == WalkDirection::Forward;
  std::vector<char> visited(nodes_.size(), 0);
  // (source, target, line, file): the files of a name several files share
  // are one node, and their links on one line number are different links.
  std::set<std::tuple<Index, Index, std::uint32_t, std::uint32_t>> seen;
  visited[*start] = 1;
  std::deque<std::pair<Index, std::uint64_t>> queue{{*start, 0}};
  while (!queue.empty()) {
    auto [node, hop] = queue.front();
    queue.pop_front();
    if (hop >= depth) continue;
    const Index first = forward ? nodes_[node].first_out : nodes_[node].first_in;
    for (Index e = first; e != kNone; e = forward ? edges_[e].next_out : edges_[e].next_in) {
      const Edge& edge = edges_[e];
      // Links with the same ends, line and file are reported once; the far page is still
      // considered below.
      if (seen.emplace(edge.source, edge.target, edge.line, edge.file).second) {
        LinkEdge l = link(edge);
        // Source and target keep the link's own direction in a backward walk too, and links at the
        // start page have hop 1.
        out.push_back({nodes_[edge.source].name, nodes_[edge.target].name, std::move(l.source_path), std::move(l.alias),
                       std::move(l.heading), l.line, l.is_embed, hop + 1, std::move(l.block_ref)});
      }
      const Index next = forward ? edge.target : edge.source;
      // A link to a visited page has been reported above, but the page isn't expanded again.
      if (!visited[next]) {
        visited[next] = 1;
        queue.emplace_back(next, hop + 1);
      }
    }
  }
  return out;
}

Result<std::unordered_set<std::string>> LinkGraph::neighbourhood(std::string_view page, std::uint32_t depth) const {
  auto start = find(page);
  if (!start) return fail(ErrorKind::NotFound, not_found(page));
  std::vector<char> reached(nodes_.size(), 0);
  reached[*start] = 1;
  std::deque<std::pair<Index, std::uint32_t>> queue{{*start, 0}};
  // The start belongs to the result, so a depth of 0 returns it alone.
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
    // Links count both ways: with A to B and C to B, a depth of 2 from A also reaches C.
    for (Index e = nodes_[node].first_out; e != kNone; e = edges_[e].next_out) visit(edges_[e].target, d + 1);
    for (Index e = nodes_[node].first_in; e != kNone; e = edges_[e].next_in) visit(edges_[e].source, d + 1);
  }
  return out;
}

std::string LinkGraph::not_found(std::string_view page) const {
  std::vector<std::string_view> names;
  names.reserve(nodes_.size());
  for (const Node& n : nodes_) names.push_back(n.name);
  return fuzzy::page_not_found_text(page, fuzzy::overlapping_names(page, names, 5));
}

}  // namespace skav::graph
