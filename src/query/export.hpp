// `export`: the whole link graph as nodes and de-duplicated edges.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "graph/listing.hpp"
#include "vault/vault.hpp"

namespace skav::query {

// The graph as two lists, with node_count and edge_count equal to their sizes once export_graph
// has filled them.
struct ExportResult {
  std::vector<graph::ListedNode> nodes;
  std::vector<graph::ListedEdge> edges;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  // Taken from the loaded vault; the JSON form leaves the key out when it is unset.
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ExportResult>) {
  return json::record<ExportResult>(
      "ExportResult", json::field("nodes", &ExportResult::nodes), json::field("edges", &ExportResult::edges),
      json::field("node_count", &ExportResult::node_count), json::field("edge_count", &ExportResult::edge_count),
      json::field("snapshot", &ExportResult::snapshot).omit_if_none());
}

// Holds no options, so each export covers the whole graph.
struct ExportRequest {};

// The default argument lets a caller pass the vault alone.
Result<ExportResult> export_graph(const vault::LoadedVault& v, const ExportRequest& request = {});

}  // namespace skav::query
