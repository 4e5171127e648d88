#include "web/services/history_jobs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/time/time.hpp"
#include "history/core.hpp"
#include "history/historical_index.hpp"
#include "history/service.hpp"
#include "web/services/rows.hpp"

namespace skav::web {

namespace {

namespace core = history::core;

struct Opened {
  std::vector<history::SnapshotInfo> snapshots;
  time::DateTime now;
};

// The opening every job shares: the store, its snapshots, the clock.
Result<Opened> open_listed(const std::string& vault_root) {
  auto repo = history::open_history(vault_root);
  if (!repo) return fail(std::move(repo.error()));
  auto snaps = history::list_snapshots(*repo, history::kSnapshotListLimit);
  if (!snaps) return fail(std::move(snaps.error()));
  return Opened{std::move(*snaps), time::now_local()};
}

SnapshotSummary summary_of(const history::SnapshotInfo& s) { return {s.change_id, time::to_rfc3339(s.timestamp)}; }

void drop_hidden(std::vector<std::string>& names, const HiddenPage& hidden) {
  std::erase_if(names, [&](const std::string& n) { return hidden(n); });
}

void drop_hidden(history::SnapshotDelta& d, const HiddenPage& hidden) {
  drop_hidden(d.pages_added, hidden);
  drop_hidden(d.pages_removed, hidden);
}

Error page_not_found(std::string_view name) {
  return Error(fmt::format("PAGE_NOT_FOUND: page '{}' not found in any snapshot", name));
}

}  // namespace

Result<std::vector<history::VaultHistoryEntry>> history_log_job(const std::string& vault_root,
                                                                const std::optional<std::string>& since,
                                                                std::size_t limit, const HiddenPage& hidden) {
  auto opened = open_listed(vault_root);
  if (!opened) return fail(std::move(opened.error()));
  auto entries = core::vault_history(opened->snapshots, vault_root, since, limit, opened->now, hidden);
  if (!entries) return fail(std::move(entries.error()));
  if (hidden) {
    for (history::VaultHistoryEntry& e : *entries)
      if (e.delta) drop_hidden(*e.delta, hidden);
  }
  return std::move(*entries);
}

Result<HistoryAt> history_at_job(const std::string& vault_root, std::string_view t, const HiddenPage& hidden) {
  auto opened = open_listed(vault_root);
  if (!opened) return fail(std::move(opened.error()));
  auto chosen = core::resolve_time_ref(t, opened->now, opened->snapshots);
  if (!chosen) return fail(std::move(chosen.error()));
  const history::SnapshotInfo& snap = **chosen;
  HistoryAt out;
  out.snapshot = summary_of(snap);
  out.vault_root_hash = core::find_vault_root_hash(snap.description);
  const history::SnapshotStates states = history::snapshot_parsed_files(vault_root, {snap});
  if (!states.empty() && states.front()) {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    counts.reserve(states.front()->size());
    for (const history::StateRecord& r : *states.front()) {
      if (hidden && hidden(r.page_name)) continue;
      counts.emplace_back(r.page_name, r.targets_folded.size());
    }
    std::vector<json::Value> rows = link_count_rows(counts);
    sort_rows_by_page_name(rows);
    out.pages = std::move(rows);
  }
  return out;
}

Result<HistoryDiff> history_diff_job(const std::string& vault_root, std::string_view from, std::string_view to,
                                     const HiddenPage& hidden) {
  auto opened = open_listed(vault_root);
  if (!opened) return fail(std::move(opened.error()));
  auto a = core::resolve_time_ref(from, opened->now, opened->snapshots);
  if (!a) return fail(std::move(a.error()));
  auto b = core::resolve_time_ref(to, opened->now, opened->snapshots);
  if (!b) return fail(std::move(b.error()));
  HistoryDiff out;
  out.from = summary_of(**a);
  out.to = summary_of(**b);
  const history::SnapshotStates states = history::snapshot_parsed_files(vault_root, {**a, **b});
  if (states.size() == 2 && states[0] && states[1]) {
    out.delta = core::snapshot_delta(*states[0], *states[1]);
    if (hidden) drop_hidden(*out.delta, hidden);
  }
  return out;
}

Result<std::vector<history::PageHistoryEntry>> history_page_job(const std::string& vault_root, std::string_view name,
                                                                std::size_t limit, const HiddenPage& hidden) {
  auto opened = open_listed(vault_root);
  if (!opened) return fail(std::move(opened.error()));
  if (hidden && hidden(name)) return fail(page_not_found(name));
  history::SnapshotStates states = history::snapshot_parsed_files(vault_root, opened->snapshots);
  if (hidden) states = core::without_pages(states, hidden);
  std::vector<history::PageHistoryEntry> rows = core::page_history(name, opened->snapshots, states, limit);
  if (rows.empty()) return fail(page_not_found(name));
  if (hidden) {
    for (history::PageHistoryEntry& e : rows) {
      if (!e.delta) continue;
      drop_hidden(e.delta->links_added, hidden);
      drop_hidden(e.delta->links_removed, hidden);
      drop_hidden(e.delta->backlinks_added, hidden);
      drop_hidden(e.delta->backlinks_removed, hidden);
    }
  }
  return rows;
}

}  // namespace skav::web
