// `export`: the whole link graph as nodes and de-duplicated edges.
#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/loader.hpp"

namespace skav::main {

namespace {

struct NodeEntry {
  std::string page;
  std::optional<std::string> path;
};
constexpr auto json_shape(json::Of<NodeEntry>) {
  return json::record<NodeEntry>("PageEntry", json::field("page", &NodeEntry::page),
                                 json::field("path", &NodeEntry::path));
}

struct GraphEdge {
  std::string source;
  std::string target;
};
constexpr auto json_shape(json::Of<GraphEdge>) {
  return json::record<GraphEdge>("GraphEdge", json::field("source", &GraphEdge::source),
                                 json::field("target", &GraphEdge::target));
}

struct ExportResult {
  std::vector<NodeEntry> nodes;
  std::vector<GraphEdge> edges;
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
  auto vault = load_vault(cli);
  if (!vault) return fail(std::move(vault.error()));
  const auto& g = vault->graph;

  std::unordered_map<std::string, const std::string*> path_of;
  for (const auto& f : vault->files) path_of.emplace(f.page_name, &f.path);

  struct Keyed {
    std::string key;
    NodeEntry node;
  };
  std::vector<Keyed> keyed;
  for (const auto& node : g.nodes()) {
    const std::string& name = node.name;
    const auto it = path_of.find(name);
    keyed.push_back({lower_key(name), {name, it == path_of.end() ? std::nullopt : std::optional(*it->second)}});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });

  ExportResult result;
  result.nodes.reserve(keyed.size());
  for (auto& k : keyed) result.nodes.push_back(std::move(k.node));

  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& e : g.edges()) pairs.emplace(g.nodes()[e.source].name, g.nodes()[e.target].name);
  result.edges.reserve(pairs.size());
  for (const auto& [s, t] : pairs) result.edges.push_back({s, t});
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
