// Positions for the nodes of a graph drawing, worked out ahead of time so
// that the browser can draw at once: ForceAtlas2 with the settings the
// graph view uses, from the seeded start it uses, for as many steps as it
// takes there. Barnes-Hut stands in for the all-pairs repulsion on large
// graphs, so ten thousand nodes stay cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace skav::graph {

struct LayoutPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const LayoutPoint&, const LayoutPoint&) = default;
};

// An edge between two nodes by their numbers; direction does not matter to
// the layout, and a loop only adds to its node's weight.
struct LayoutEdge {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
};

struct LayoutOptions {
  // Steps at most, and the settled test: the mean step of a node, against
  // its mean distance from the centre.
  unsigned max_steps = 150;
  double tolerance = 0.02;
  // Above this many nodes, repulsion goes through a Barnes-Hut tree.
  std::size_t exact_up_to = 1000;
};

// Positions of nodes 0..node_count-1, rounded to a tenth of a unit, always
// finite; the same input gives the same positions. The order of the nodes
// and of the edges matters to the start, as it does in the browser. An
// edge naming a node past the end is an error.
Result<std::vector<LayoutPoint>> lay_out(std::size_t node_count, std::span<const LayoutEdge> edges,
                                         const LayoutOptions& options = {});

}  // namespace skav::graph
