// `export`: the whole link graph as nodes and de-duplicated edges.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/table.hpp"
#include "graph/listing.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"

namespace skav::main {

namespace {

struct ExportResult {
  std::vector<graph::ListedNode> nodes;
  std::vector<graph::ListedEdge> edges;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ExportResult>) {
  return json::record<ExportResult>("ExportResult", json::field("nodes", &ExportResult::nodes),
                                    json::field("edges", &ExportResult::edges),
                                    json::field("node_count", &ExportResult::node_count),
                                    json::field("edge_count", &ExportResult::edge_count),
                                    json::field("snapshot", &ExportResult::snapshot).omit_if_none());
}

}  // namespace

Status cmd_export(const GlobalOptions& cli, OutputMode mode) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  graph::GraphListing listing = graph::list_graph(vault->graph, vault->files);
  ExportResult result;
  result.nodes = std::move(listing.nodes);
  result.edges = std::move(listing.edges);
  result.node_count = result.nodes.size();
  result.edge_count = result.edges.size();
  result.snapshot = vault->snapshot;

  if (mode == OutputMode::Json) return print_json_result(result);
  Table table({"Source", "Target"});
  for (const auto& e : result.edges) table.add_row({shown(e.source), shown(e.target)});
  write_stdout(fmt::format("Graph: {} nodes, {} edges\n\n", result.node_count, result.edge_count) + table.render());
  return {};
}

}  // namespace skav::main
