// `stats`: link-graph figures, the recorded vault hash, rule-block
// grounding counts, the size of the graph export and a history summary.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "graph/export.hpp"
#include "history/access.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "types/cache.hpp"
#include "main/commands/vault_front.hpp"
#include "vault/page_files.hpp"

namespace skav::main {

namespace {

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
      json::field("history", &R::history).omit_if_none());
}

// The `*.json` files directly inside .skav/history: their number and
// their size in MB to one decimal.
std::pair<std::uint64_t, double> history_cache_size(const std::string& root) {
  const std::string dir = root + "/.skav/history";
  auto entries = fs::list_dir(dir);
  if (!entries) return {0, 0.0};
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  for (const fs::DirEntry& e : *entries) {
    const std::string_view name = e.name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    struct stat st {};
    if (::lstat((dir + "/" + e.name).c_str(), &st) != 0) continue;
    ++count;
    bytes += static_cast<std::uint64_t>(st.st_size);
  }
  const double mb = static_cast<double>(bytes) / 1048576.0;
  return {count, std::round(mb * 10.0) / 10.0};
}

std::optional<HistorySummary> history_summary(const std::string& root) {
  auto snapshots = history::list_history_snapshots(root);
  if (!snapshots || snapshots->empty()) return std::nullopt;
  HistorySummary h;
  h.snapshot_count = snapshots->size();
  std::set<std::string> states;
  for (const auto& s : *snapshots)
    if (auto hash = history::description_root_hash(s.description)) states.insert(*hash);
  h.unique_states = states.size();
  h.newest = snapshots->front().timestamp;
  h.oldest = snapshots->back().timestamp;
  std::tie(h.cache_entries, h.cache_size_mb) = history_cache_size(root);
  return h;
}

// The slug map, with a warning for every slug that several pages share.
graph::SlugMap slug_map_with_warnings(const std::vector<types::ParsedFile>& files) {
  std::vector<graph::SlugCollision> collisions;
  graph::SlugMap by_name = graph::slug_map(files, collisions);
  std::string warnings;
  for (const auto& c : collisions) {
    warnings += fmt::format("warning: slug collision \u2014 the following files all map to /{}:\n", shown(c.slug));
    for (const auto& p : c.paths) warnings += fmt::format("  - {}\n", shown(p));
  }
  if (!warnings.empty()) write_stderr(warnings);
  return by_name;
}

GraphSize graph_export_size(const LoadedVault& v, const graph::SlugMap& slugs) {
  const graph::TagsMap tags = vault::page_tags(v);
  std::string vault_name = "vault";
  const std::size_t slash = v.root.find_last_of('/');
  if (slash != std::string::npos && slash + 1 < v.root.size()) {
    const std::string last = v.root.substr(slash + 1);
    if (fs::is_utf8_path(last)) vault_name = last;
  }
  const graph::ExportSize size = graph::export_graph_size(v.graph, slugs, tags, vault_name,
                                                         types::format_built_at(std::chrono::system_clock::now()));
  return {size.bytes, size.edges, size.nodes};
}

std::string label(std::string_view text) { return fmt::format("  {:<16}", text); }

}  // namespace

Status cmd_stats(const GlobalOptions& cli, OutputMode mode, const cmd::Stats& args) {
  // Lean records carry everything this command reads.
  auto loaded = vault::load(open_options(cli, types::RecordParts::Lean));
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& v = *loaded;

  StatsReport r;
  graph::GraphStats gs = v.graph.stats(static_cast<std::size_t>(args.top));
  r.pages = gs.pages;
  r.links = gs.links;
  r.unique_targets = gs.unique_targets;
  r.dead_links = gs.dead_links;
  r.orphans = gs.orphans;
  r.ambiguous_links = gs.ambiguous_links;
  r.connected_components = gs.connected_components;
  r.most_linked = std::move(gs.most_linked);

  // The history is read while the rest is counted.
  std::optional<HistorySummary> history;
  BackgroundTask history_reader([&] { history = history_summary(v.root); });

  if (v.stored_root_hash) {
    r.vault_content_hash = *v.stored_root_hash;
  } else if (auto hash = types::cache::read_index_root_hash(v.root)) {
    r.vault_content_hash = *hash;
  }

  std::unordered_set<std::string> keys;
  for (const auto& f : v.files) {
    r.tvl_blocks += f.tvl_blocks.size();
    for (const auto& b : f.tvl_blocks) keys.insert(types::block_key(b.source_file, b.start_line));
  }
  if (auto theory = types::TheoryCache::load(v.root); theory && *theory && !keys.empty()) {
    for (const auto& [key, entry] : (*theory)->tvl_blocks) {
      if (!keys.count(key)) continue;
      if (!entry.section_grounding_hash.is_zero()) ++r.grounded_tvl_blocks;
      r.explicitly_grounded_facts += entry.explicit_groundings.size();
    }
  }
  const graph::SlugMap slugs = slug_map_with_warnings(v.files);
  r.graph = graph_export_size(v, slugs);
  history_reader.wait();
  r.history = std::move(history);

  if (mode == OutputMode::Json) return print_json_result(r);

  Table t({"Metric", "Value"});
  t.add_row({"Pages", std::to_string(r.pages)});
  t.add_row({"Links", std::to_string(r.links)});
  t.add_row({"Unique targets", std::to_string(r.unique_targets)});
  t.add_row({"Dead links", std::to_string(r.dead_links)});
  t.add_row({"Orphans", std::to_string(r.orphans)});
  t.add_row({"Connected components", std::to_string(r.connected_components)});
  t.add_row({"Vault content hash", r.vault_content_hash ? shown(*r.vault_content_hash) : "N/A"});
  t.add_row({"TVL blocks", std::to_string(r.tvl_blocks)});
  t.add_row({"Grounded TVL blocks", std::to_string(r.grounded_tvl_blocks)});
  t.add_row({"Explicitly grounded facts", std::to_string(r.explicitly_grounded_facts)});
  std::string out = t.render();
  if (!r.most_linked.empty()) {
    Table m({"#", "Page", "Backlinks"});
    for (std::size_t i = 0; i < r.most_linked.size(); ++i)
      m.add_row({std::to_string(i + 1), shown(r.most_linked[i].page), std::to_string(r.most_linked[i].backlink_count)});
    out += "\nMost linked pages:\n" + m.render();
  }
  out += "\nGraph:\n";
  out += label("Nodes:") + std::to_string(r.graph.nodes) + "\n";
  out += label("Edges:") + std::to_string(r.graph.edges) + "\n";
  out += label("Bytes:") + std::to_string(r.graph.bytes) + "\n";
  if (r.history) {
    const HistorySummary& h = *r.history;
    out += "\nHistory:\n";
    out += label("Snapshots:") + std::to_string(h.snapshot_count) + "\n";
    out += label("Unique states:") + std::to_string(h.unique_states) + "  (vault_root_hash deduplication)\n";
    out += label("Oldest:") + (h.oldest.empty() ? "N/A" : h.oldest) + "\n";
    out += label("Newest:") + (h.newest.empty() ? "N/A" : h.newest) + "\n";
    out += label("Cache entries:") + std::to_string(h.cache_entries) + "\n";
    out += label("Cache size:") + fmt::format("{:.1f}", h.cache_size_mb) + " MB\n";
  }
  write_stdout(out);
  return {};
}

}  // namespace skav::main
