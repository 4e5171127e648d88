#include "query/path.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "check/places.hpp"
#include "graph/shared_files.hpp"
#include "query/pages.hpp"
#include "vault/page_files.hpp"

namespace skav::query {

Result<graph::LinkPath> path(const vault::LoadedVault& v, const PathRequest& request) {
  auto from = resolve_page(v, request.from);
  if (!from) return fail(from.error());
  auto to = resolve_page(v, request.to);
  if (!to) return fail(to.error());
  return path(v, found_by(v, request.from, std::move(*from)), found_by(v, request.to, std::move(*to)),
              request.max_depth);
}

namespace {

// The shortest chain where names are shared, from file to file: the graph
// joins the files of a name into one node, which would chain a link into
// one file with a link out of another. A state is a node of a name of its
// own, or a file of a shared name (past the nodes); a page found by its
// path starts or ends at its file, a bare shared name at any of them.
std::optional<graph::LinkPath> path_by_file(const vault::LoadedVault& v, const graph::SharedFiles& shared,
                                            const FoundPage& from, const FoundPage& to, std::uint32_t max_depth) {
  using Index = graph::LinkGraph::Index;
  const graph::LinkGraph& g = v.graph;
  const auto start = g.find(from.page);
  const auto goal = g.find(to.page);
  if (!start || !goal) return std::nullopt;
  const std::size_t nodes = g.nodes().size();
  const auto reached = check::shared_name_targets(v.files, shared, g, vault::page_reader(v));
  const auto states_of = [&](Index node, const FoundPage& page) {
    std::vector<std::size_t> out;
    const std::string& name = g.nodes()[node].name;
    if (!shared.shared(name)) out.push_back(node);
    else if (page.file) out.push_back(nodes + *page.file);
    else
      for (const std::size_t f : shared.files_of(name)) out.push_back(nodes + f);
    return out;
  };
  const auto node_of = [&](std::size_t state) {
    return state < nodes ? static_cast<Index>(state) : *g.find(v.page_index[state - nodes].page_name);
  };
  std::vector<char> is_goal(nodes + v.page_index.size(), 0);
  for (const std::size_t s : states_of(*goal, to)) is_goal[s] = 1;
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::size_t> came_from(is_goal.size(), kNone);
  std::deque<std::pair<std::size_t, std::uint32_t>> queue;
  const auto path_to = [&](std::size_t end) {
    std::vector<std::string> names;
    for (std::size_t s = end;; s = came_from[s]) {
      names.push_back(g.nodes()[node_of(s)].name);
      if (came_from[s] == s) break;
    }
    std::reverse(names.begin(), names.end());
    const std::uint64_t hops = names.size() - 1;
    return graph::LinkPath{from.page, to.page, hops, std::move(names)};
  };
  for (const std::size_t s : states_of(*start, from)) {
    came_from[s] = s;
    if (is_goal[s]) return path_to(s);
    queue.emplace_back(s, 0);
  }
  while (!queue.empty()) {
    const auto [state, depth] = queue.front();
    queue.pop_front();
    if (depth >= max_depth) continue;
    const Index node = node_of(state);
    for (Index e = g.nodes()[node].first_out; e != graph::LinkGraph::kNone; e = g.edges()[e].next_out) {
      const graph::LinkGraph::Edge& edge = g.edges()[e];
      if (state >= nodes && edge.file != state - nodes) continue;  // a link of another file of the name
      std::size_t next = edge.target;
      if (shared.shared(g.nodes()[edge.target].name)) {
        if (!reached[e]) continue;
        next = nodes + *reached[e];
      }
      if (came_from[next] != kNone) continue;
      came_from[next] = state;
      if (is_goal[next]) return path_to(next);
      queue.emplace_back(next, depth + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<graph::LinkPath> path(const vault::LoadedVault& v, const FoundPage& from, const FoundPage& to,
                             std::uint64_t max_depth) {
  const auto depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_depth, UINT32_MAX));
  const graph::SharedFiles shared(v.page_index);
  auto found =
      shared.empty() ? v.graph.shortest_path(from.page, to.page, depth) : path_by_file(v, shared, from, to, depth);
  if (!found) {
    const std::string message =
        fmt::format("No path found from '{}' to '{}' within {} hops", from.page, to.page, max_depth);
    return fail(Error::problem(ErrorKind::NotFound, message)
                    .with_hint(fmt::format("try increasing --max-depth (currently {}) to search further.", max_depth))
                    .tagged(std::string(kNoPathTag)));
  }
  return std::move(*found);
}

}  // namespace skav::query
