#include "query/stats.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/log.hpp"
#include "base/parallel.hpp"
#include "base/text/shown.hpp"
#include "graph/export.hpp"
#include "history/access.hpp"
#include "history/jj_backend.hpp"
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

// What the snapshots say of the history, kept beside the store under the
// commit the branch names: the snapshots reachable from one commit never
// change, so while the branch names it the note stands for listing them all.
constexpr std::string_view kSnapshotsNoteMagic = "SKAVHSN1";

std::string snapshots_note_path(const std::string& root) { return root + "/.skav/jj/stats.note"; }

// The note's lines, the last a checksum of the others against damage.
std::string snapshots_note(const std::string& head, const HistorySummary& h) {
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n", kSnapshotsNoteMagic, head, h.snapshot_count,
                                 h.unique_states, h.newest, h.oldest);
  return text + fmt::format("{:016x}\n", bytes::checksum(text));
}

bool read_snapshots_note(const std::string& root, const std::string& head, HistorySummary& h) {
  auto text = fs::read_file_head(snapshots_note_path(root), 512);
  if (!text) return false;
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() != 7 || lines[0] != kSnapshotsNoteMagic || lines[1] != head) return false;
  const auto number = [](std::string_view t, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size() && !t.empty();
  };
  HistorySummary got;
  if (!number(lines[2], got.snapshot_count) || !number(lines[3], got.unique_states) || got.snapshot_count == 0)
    return false;
  got.newest = lines[4];
  got.oldest = lines[5];
  // Read back exactly as written, or not at all.
  if (snapshots_note(head, got) != *text) return false;
  h = std::move(got);
  return true;
}

std::optional<HistorySummary> history_summary(const std::string& root) {
  HistorySummary h;
  const auto head = history::snapshot_head_id(root);
  if (!head || !read_snapshots_note(root, *head, h)) {
    auto snapshots = history::list_history_snapshots(root);
    if (!snapshots || snapshots->empty()) return std::nullopt;
    h.snapshot_count = snapshots->size();
    std::set<std::string> states;
    for (const auto& s : *snapshots)
      if (auto hash = history::description_root_hash(s.description)) states.insert(*hash);
    h.unique_states = states.size();
    h.newest = snapshots->front().timestamp;
    h.oldest = snapshots->back().timestamp;
    // Kept for the commit the listing began at, should the branch have
    // moved meanwhile.
    const bool one_line = h.newest.find('\n') == std::string::npos && h.oldest.find('\n') == std::string::npos;
    if (head && one_line && snapshots->front().commit_id.size() >= 6 && head->starts_with(snapshots->front().commit_id))
      (void)fs::write_file_atomic(snapshots_note_path(root), snapshots_note(*head, h),
                                  {.durable = false, .remove_stale_temps = false});
  }
  std::tie(h.cache_entries, h.cache_size_mb) = history_cache_size(root);
  return h;
}

// A warning for every slug that several pages share.
void warn_of_collisions(const std::vector<graph::SlugCollision>& collisions, const vault::LogSink& log) {
  for (const auto& c : collisions) {
    vault::log_line(
        log, fmt::format("warning: slug collision \u2014 the following files all map to /{}:", text::shown(c.slug)));
    for (const auto& p : c.paths) vault::log_line(log, fmt::format("  - {}", text::shown(p)));
  }
}

GraphSize graph_export_size(const vault::LoadedVault& v, const graph::SlugMap& slugs, const graph::TagsMap& tags) {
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
  // The history is read while the rest is counted, and the graph's figures
  // (which say nothing on the log) beside the rest, which keeps its
  // warnings in order: the slug collisions, then the export's size.
  std::optional<HistorySummary> history;
  BackgroundTask history_reader([&] { history = history_summary(v.root); });
  graph::GraphStats gs;
  // The tables the counting is done with, kept by a report asked to.
  struct Tables {
    std::unordered_set<std::string> keys;
    graph::SlugMap slugs;
    graph::TagsMap tags;
  };
  auto tables = std::make_shared<Tables>();
  std::unordered_set<std::string>& keys = tables->keys;
  graph::SlugMap& slugs = tables->slugs;
  graph::TagsMap& tags = tables->tags;
  run_together([&] { gs = v.graph.stats(static_cast<std::size_t>(request.top)); },
               [&] {
                 // At a snapshot, the hash it recorded, not today's.
                 if (v.snapshot) {
                   if (auto hash = history::description_root_hash(v.snapshot->description))
                     r.vault_content_hash = *hash;
                 } else if (v.stored_root_hash) {
                   r.vault_content_hash = *v.stored_root_hash;
                 } else if (auto hash = types::cache::read_index_root_hash(v.root)) {
                   r.vault_content_hash = *hash;
                 }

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
                 // The slugs beside the tags, whose warnings (from pages read
                 // again) wait until the slug collisions have gone out.
                 std::vector<graph::SlugCollision> collisions;
                 std::mutex held_lock;
                 std::vector<std::string> held;
                 const LogSink hold = [&](std::string_view line) {
                   std::lock_guard locked(held_lock);
                   held.emplace_back(line);
                 };
                 run_together([&] { slugs = graph::slug_map(v.files, collisions); },
                              [&] {
                                const LogScope scope(hold);
                                tags = vault::page_tags(v);
                              });
                 warn_of_collisions(collisions, request.log);
                 for (const std::string& line : held) log_line(line);
                 r.graph = graph_export_size(v, slugs, tags);
               });
  r.pages = gs.pages;
  r.links = gs.links;
  r.unique_targets = gs.unique_targets;
  r.dead_links = gs.dead_links;
  r.orphans = gs.orphans;
  r.ambiguous_links = gs.ambiguous_links;
  r.connected_components = gs.connected_components;
  r.most_linked = std::move(gs.most_linked);
  history_reader.wait();
  r.history = std::move(history);
  r.snapshot = v.snapshot;
  if (request.keep_tables) r.tables = std::move(tables);
  return r;
}

}  // namespace skav::query
