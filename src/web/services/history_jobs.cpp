/*
 * Answers questions about the vault's past from its stored snapshots. The jobs for a point in
 * time, a diff and a single page share one opening, which lists the snapshots, reads the clock
 * once and, under a page filter, swaps in the filtered history together with its states. They then
 * pick snapshots by time expression or take the whole list, get the matching states and shape the
 * answer. The log job opens the store itself and hands the filter to the core function. Errors
 * from the lower layers are passed on as they come.
 */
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

// Pointers given to states_of must point into this object's own `snapshots`, because with loaded
// states they are turned into indexes by subtraction. A pointer to a copy of a snapshot would give
// a meaningless index.
struct Opened {
  std::vector<history::SnapshotInfo> snapshots;
  time::DateTime now;
  // Loaded already when pages are hidden, aligned with `snapshots`.
  std::optional<history::SnapshotStates> states;

  // The states of some of the snapshots, in their order.
  history::SnapshotStates states_of(const std::string& vault_root,
                                    std::initializer_list<const history::SnapshotInfo*> chosen) const {
    // Without loaded states, only the chosen snapshots are asked for, so a diff loads two states
    // and not those of the whole list.
    if (!states) {
      std::vector<history::SnapshotInfo> picked;
      for (const history::SnapshotInfo* s : chosen) picked.push_back(*s);
      return history::snapshot_parsed_files(vault_root, picked);
    }
    history::SnapshotStates out;
    // The distance from the start of `snapshots` is the index: a pointer to the third snapshot
    // gives 2 and so picks (*states)[2]. A snapshot chosen twice yields its state twice, which
    // keeps the result as long as the choice.
    for (const history::SnapshotInfo* s : chosen)
      out.push_back((*states)[static_cast<std::size_t>(s - snapshots.data())]);
    return out;
  }
};

// The opening every job shares: the store, its snapshots, the clock. With
// pages hidden, the snapshots a vault without them would have taken (each
// question, HEAD~1 too, is asked of those), with their states.
Result<Opened> open_listed(const std::string& vault_root, const HiddenPage& hidden) {
  auto repo = history::open_history(vault_root);
  if (!repo) return fail(std::move(repo.error()));
  auto snaps = history::list_snapshots(*repo, history::kSnapshotListLimit);
  if (!snaps) return fail(std::move(snaps.error()));
  Opened o{std::move(*snaps), time::now_local(), std::nullopt};
  // An empty std::function tests false, so a call without a filter skips loading every state here.
  if (hidden) {
    // The filtered list and its states come from one call and must replace the old ones together;
    // changing just one of them would break the alignment that states_of and the page job index
    // by.
    core::SeenHistory seen =
        core::seen_history(o.snapshots, history::snapshot_parsed_files(vault_root, o.snapshots), hidden, vault_root);
    o.snapshots = std::move(seen.snapshots);
    o.states = std::move(seen.states);
  }
  return o;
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
  auto repo = history::open_history(vault_root);
  if (!repo) return fail(std::move(repo.error()));
  auto snaps = history::list_snapshots(*repo, history::kSnapshotListLimit);
  if (!snaps) return fail(std::move(snaps.error()));
  auto entries = core::vault_history(*snaps, vault_root, since, limit, time::now_local(), hidden);
  if (!entries) return fail(std::move(entries.error()));
  // The names inside each delta are filtered here on top of the filter given to the core call;
  // entries without a delta have nothing to strip.
  if (hidden) {
    for (history::VaultHistoryEntry& e : *entries)
      if (e.delta) drop_hidden(*e.delta, hidden);
  }
  return std::move(*entries);
}

Result<HistoryAt> history_at_job(const std::string& vault_root, std::string_view t, const HiddenPage& hidden) {
  auto opened = open_listed(vault_root, hidden);
  if (!opened) return fail(std::move(opened.error()));
  auto chosen = core::resolve_time_ref(t, opened->now, opened->snapshots);
  if (!chosen) return fail(std::move(chosen.error()));
  // The first star unwraps the result, the second follows the pointer it holds. The reference
  // stays good only while `opened` lives and its snapshot list is not changed.
  const history::SnapshotInfo& snap = **chosen;
  HistoryAt out;
  out.snapshot = summary_of(snap);
  out.vault_root_hash = core::find_vault_root_hash(snap.description);
  const history::SnapshotStates states = opened->states_of(vault_root, {&snap});
  // An unreadable state leaves `pages` as none, which a client can tell from the empty list that a
  // readable state without records gives.
  if (!states.empty() && states.front()) {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    counts.reserve(states.front()->size());
    for (const history::StateRecord& r : *states.front()) {
      // Hidden pages are skipped before the rows are built, so neither their names nor their
      // counts reach the answer.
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
  auto opened = open_listed(vault_root, hidden);
  if (!opened) return fail(std::move(opened.error()));
  // Both ends are resolved against the same clock reading and the same list, so two relative
  // expressions are measured from one moment. Nothing here requires `from` to be the earlier one;
  // the delta is taken in the order given.
  auto a = core::resolve_time_ref(from, opened->now, opened->snapshots);
  if (!a) return fail(std::move(a.error()));
  auto b = core::resolve_time_ref(to, opened->now, opened->snapshots);
  if (!b) return fail(std::move(b.error()));
  HistoryDiff out;
  out.from = summary_of(**a);
  out.to = summary_of(**b);
  const history::SnapshotStates states = opened->states_of(vault_root, {*a, *b});
  // A delta needs both states. If one cannot be read, the job still succeeds and names the two
  // snapshots, with `delta` left as none.
  if (states.size() == 2 && states[0] && states[1]) {
    out.delta = core::snapshot_delta(*states[0], *states[1]);
    if (hidden) drop_hidden(*out.delta, hidden);
  }
  return out;
}

Result<std::vector<history::PageHistoryEntry>> history_page_job(const std::string& vault_root, std::string_view name,
                                                                std::size_t limit, const HiddenPage& hidden) {
  auto opened = open_listed(vault_root, hidden);
  if (!opened) return fail(std::move(opened.error()));
  // A hidden page gets the very error of an unknown one, so the reply does not tell that it
  // exists. The test comes after the opening, so a store failure is reported alike for both.
  if (hidden && hidden(name)) return fail(page_not_found(name));
  // One page's history needs the states of the whole list. Loaded states are moved out rather than
  // copied, so `opened->states` must not be read after this line.
  const history::SnapshotStates states =
      opened->states ? std::move(*opened->states) : history::snapshot_parsed_files(vault_root, opened->snapshots);
  std::vector<history::PageHistoryEntry> rows = core::page_history(name, opened->snapshots, states, limit);
  if (rows.empty()) return fail(page_not_found(name));
  // The rows belong to a visible page, but their link lists can name hidden ones, so all four
  // lists are filtered.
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
