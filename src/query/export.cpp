/*
 * Lists the link graph, moves its nodes and edges into the result and counts them there, since the
 * moved-from lists no longer have a dependable size.
 */
#include "query/export.hpp"

#include <utility>

namespace skav::query {

Result<ExportResult> export_graph(const vault::LoadedVault& v, const ExportRequest&) {
  graph::GraphListing listing = graph::list_graph(v.graph, v.files);
  ExportResult result;
  result.nodes = std::move(listing.nodes);
  result.edges = std::move(listing.edges);
  result.node_count = result.nodes.size();
  result.edge_count = result.edges.size();
  result.snapshot = v.snapshot;
  return result;
}

}  // namespace skav::query
