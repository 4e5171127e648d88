// The graph index's node positions, kept beside the site for the next
// build: laying out a large graph costs far more than writing its index,
// and most rebuilds leave the links as they were. The file holds one
// layout, under the digest of what it was laid out from; a missing,
// unreadable, corrupt or foreign file only means laying out again.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "graph/layout.hpp"
#include "site/output.hpp"

namespace skav::site {

// The file in the vault's state folder, beside the build cache.
inline constexpr std::string_view kGraphPositionsFile = "graph-positions";
// Where builds before it kept the file: in the output folder.
inline constexpr std::string_view kOldGraphPositionsFile = ".skav-graph-positions";

// graph::lay_out's answer for the graph: the one kept in `file` when it was
// made from the very same nodes and edges, else laid out now and kept (a
// failed write costs only the next build its saving).
Result<std::vector<graph::LayoutPoint>> kept_layout(const std::string& file, std::size_t nodes,
                                                    std::span<const graph::LayoutEdge> edges);
// Removes the positions an older build left in `out`, when they read as such.
void remove_old_positions(const OutputDir& out);

}  // namespace skav::site
