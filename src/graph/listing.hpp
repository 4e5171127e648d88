// The plain listing of the link graph that `export` prints: every node
// with its page's path, and each linked pair of nodes once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "graph/link_graph.hpp"
#include "types/page.hpp"

namespace skav::graph {

struct ListedNode {
  std::string page;
  std::optional<std::string> path;  // none for a dead target
  friend bool operator==(const ListedNode&, const ListedNode&) = default;
};
constexpr auto json_shape(json::Of<ListedNode>) {
  return json::record<ListedNode>("PageEntry", json::field("page", &ListedNode::page),
                                  json::field("path", &ListedNode::path));
}

struct ListedEdge {
  std::string source;
  std::string target;
  friend bool operator==(const ListedEdge&, const ListedEdge&) = default;
};
constexpr auto json_shape(json::Of<ListedEdge>) {
  return json::record<ListedEdge>("GraphEdge", json::field("source", &ListedEdge::source),
                                  json::field("target", &ListedEdge::target));
}

struct GraphListing {
  std::vector<ListedNode> nodes;
  std::vector<ListedEdge> edges;
};

// The nodes by name_sort_key (stable, so in node order among equal keys),
// each with the path of the first record carrying its name; the distinct
// (source, target) pairs of the edges in byte order.
GraphListing list_graph(const LinkGraph& graph, const std::vector<types::ParsedFile>& files);

}  // namespace skav::graph
