#include "query/stats.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/parallel.hpp"
#include "base/text/shown.hpp"
#include "graph/export.hpp"
#include "history/access.hpp"
#include "types/cache.hpp"
#include "vault/page_files.hpp"

namespace skav::query {

namespace {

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
graph::SlugMap slug_map_with_warnings(const std::vector<types::ParsedFile>& files, const vault::LogSink& log) {
  std::vector<graph::SlugCollision> collisions;
  graph::SlugMap by_name = graph::slug_map(files, collisions);
  for (const auto& c : collisions) {
    vault::log_line(log, fmt::format("warning: slug collision \u2014 the following files all map to /{}:",
                                     text::shown(c.slug)));
    for (const auto& p : c.paths) vault::log_line(log, fmt::format("  - {}", text::shown(p)));
  }
  return by_name;
}

GraphSize graph_export_size(const vault::LoadedVault& v, const graph::SlugMap& slugs) {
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

}  // namespace

Result<StatsReport> stats(const vault::LoadedVault& v, const StatsRequest& request) {
  StatsReport r;
  graph::GraphStats gs = v.graph.stats(static_cast<std::size_t>(request.top));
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
  const graph::SlugMap slugs = slug_map_with_warnings(v.files, request.log);
  r.graph = graph_export_size(v, slugs);
  history_reader.wait();
  r.history = std::move(history);

  return r;
}

}  // namespace skav::query
