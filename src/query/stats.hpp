// `stats`: link-graph figures, the recorded vault hash, rule-block
// grounding counts, the size of the graph export and a history summary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "graph/link_graph.hpp"
#include "vault/vault.hpp"

namespace skav::query {

struct GraphSize {
  std::uint64_t bytes = 0;
  std::uint64_t edges = 0;
  std::uint64_t nodes = 0;
};
constexpr auto json_shape(json::Of<GraphSize>) {
  return json::record<GraphSize>("GraphSize", json::field("bytes", &GraphSize::bytes),
                                 json::field("edges", &GraphSize::edges), json::field("nodes", &GraphSize::nodes));
}

struct HistorySummary {
  std::uint64_t cache_entries = 0;
  double cache_size_mb = 0.0;
  std::string newest;
  std::string oldest;
  std::uint64_t snapshot_count = 0;
  std::uint64_t unique_states = 0;
};
constexpr auto json_shape(json::Of<HistorySummary>) {
  return json::record<HistorySummary>(
      "HistorySummary", json::field("cache_entries", &HistorySummary::cache_entries),
      json::field("cache_size_mb", &HistorySummary::cache_size_mb), json::field("newest", &HistorySummary::newest),
      json::field("oldest", &HistorySummary::oldest), json::field("snapshot_count", &HistorySummary::snapshot_count),
      json::field("unique_states", &HistorySummary::unique_states));
}

// The graph figures stand at the top level, followed by the report's own.
struct StatsReport {
  std::uint64_t pages = 0;
  std::uint64_t links = 0;
  std::uint64_t unique_targets = 0;
  std::uint64_t dead_links = 0;
  std::uint64_t orphans = 0;
  std::uint64_t ambiguous_links = 0;
  std::uint64_t connected_components = 0;
  std::vector<graph::MostLinkedPage> most_linked;
  std::optional<std::string> vault_content_hash;
  std::uint64_t tvl_blocks = 0;
  std::uint64_t grounded_tvl_blocks = 0;
  std::uint64_t explicitly_grounded_facts = 0;
  GraphSize graph;
  std::optional<HistorySummary> history;
  std::optional<vault::SnapshotRecord> snapshot;  // the snapshot `--at` names
  // With StatsRequest::keep_tables, the tables the figures were counted
  // with, left out of its JSON form.
  std::shared_ptr<const void> tables;
};
constexpr auto json_shape(json::Of<StatsReport>) {
  using R = StatsReport;
  return json::record<R>(
      "StatsReport", json::field("pages", &R::pages), json::field("links", &R::links),
      json::field("unique_targets", &R::unique_targets), json::field("dead_links", &R::dead_links),
      json::field("orphans", &R::orphans), json::field("ambiguous_links", &R::ambiguous_links),
      json::field("connected_components", &R::connected_components), json::field("most_linked", &R::most_linked),
      json::field("vault_content_hash", &R::vault_content_hash), json::field("tvl_blocks", &R::tvl_blocks),
      json::field("grounded_tvl_blocks", &R::grounded_tvl_blocks),
      json::field("explicitly_grounded_facts", &R::explicitly_grounded_facts), json::field("graph", &R::graph),
      json::field("history", &R::history).omit_if_none(), json::field("snapshot", &R::snapshot).omit_if_none());
}

struct StatsRequest {
  std::uint64_t top = 10;  // how many of the most linked pages
  // Receives a warning for each slug that several pages share.
  vault::LogSink log{};
  // On, the report keeps the tables it was counted with (about an entry
  // a page in each), for a caller that keeps the report until the process
  // ends rather than have them freed entry by entry.
  bool keep_tables = false;
};

Result<StatsReport> stats(const vault::LoadedVault& v, const StatsRequest& request);

}  // namespace skav::query
