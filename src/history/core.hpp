// The history computations: time expressions and snapshot lookup, vault and
// page histories, deltas, trends, timelines and the graph-level diff. Pure
// functions over the snapshot list (newest first) and the cached states;
// the only files read are historical indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/time/time.hpp"
#include "history/historical_index.hpp"
#include "history/jj_backend.hpp"
#include "history/records.hpp"
#include "types/page.hpp"

namespace skav::history::core {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Full Unicode lower-casing of a page name or link target, the form in
// which page histories compare them.
std::string fold_name(std::string_view name);
// fold_name(name) == folded, without building the folded text for an
// all-ASCII name.
bool folds_to(std::string_view name, std::string_view folded);

// --- time expressions ---------------------------------------------------------

struct At {
  time::DateTime instant;
  friend bool operator==(const At&, const At&) = default;
};
struct HeadOffset {
  std::uint64_t n = 0;
  friend bool operator==(const HeadOffset&, const HeadOffset&) = default;
};
struct Ref {
  std::string text;
  friend bool operator==(const Ref&, const Ref&) = default;
};
using TimeRef = std::variant<At, HeadOffset, Ref>;

// HEAD, HEAD~n, RFC 3339 date-times, dates, "now", "today", "yesterday",
// "last week", "last <weekday>", "<n> <unit>s ago"; anything else is a Ref.
Result<TimeRef> parse_time_ref(std::string_view expr, const time::DateTime& now);

// The snapshot the expression designates.
Result<const SnapshotInfo*> resolve_time_ref(std::string_view expr, const time::DateTime& now,
                                             const std::vector<SnapshotInfo>& snapshots);

// --- vault history -----------------------------------------------------------------

// The 64 hex digits of the first "vault_root_hash=<64 hex>" word.
std::optional<std::string> find_vault_root_hash(std::string_view description);

SnapshotDelta snapshot_delta(const std::vector<types::ParsedFile>& older, const std::vector<types::ParsedFile>& newer);
SnapshotDelta snapshot_delta(const StateRecords& older, const StateRecords& newer);

// Each state as it would stand without the pages `unseen` names: what a
// reader who may not know of them reads the history from.
SnapshotStates without_pages(const SnapshotStates& states, const std::function<bool(std::string_view)>& unseen);

// The history as a vault that never held the pages `unseen` names would
// have recorded it: a snapshot is taken only when the vault changed, so
// of each run of snapshots whose states differ only by those pages the
// oldest is left. Each state is without those pages, and states alike
// are one state (so that rows keyed by state see them as one). Their link
// counts are those of the vault at `vault_root` (note_graph_links).
struct SeenHistory {
  std::vector<SnapshotInfo> snapshots;  // newest first
  SnapshotStates states;                // aligned with `snapshots`
};
SeenHistory seen_history(const std::vector<SnapshotInfo>& snapshots, const SnapshotStates& states,
                         const std::function<bool(std::string_view)>& unseen, const std::string& vault_root);

// One row per distinct vault state, newest first, cut by `since` and then
// by `limit`; with `unseen`, over the seen_history of the snapshots.
Result<std::vector<VaultHistoryEntry>> vault_history(
    const std::vector<SnapshotInfo>& snapshots, const std::string& vault_root, const std::optional<std::string>& since,
    std::size_t limit, const time::DateTime& now, const std::function<bool(std::string_view page_name)>& unseen = {});
// The same over states already loaded (aligned with `snapshots`), without
// a `since` cut.
std::vector<VaultHistoryEntry> vault_history_rows(const std::vector<SnapshotInfo>& snapshots,
                                                  const SnapshotStates& states, std::size_t limit);

// --- page history ---------------------------------------------------------------------

std::vector<CoAuthor> parse_co_authors(std::string_view description);

// The records of one state by folded page name and by folded link
// target, so that a question about one page reads that page's records
// rather than the whole state: what a build asking about every page
// needs, made once per state. Views into the state's records, which must
// outlive it.
struct StateLookup {
  std::unordered_map<std::string_view, std::vector<const StateRecord*>> pages;    // each name's records, in order
  std::unordered_map<std::string_view, std::vector<const StateRecord*>> linkers;  // records linking each target
};
// One per state, null where the state is; states shared between snapshots
// share their lookup. Newest states first until the lookups hold
// `record_budget` records; the states past it get none.
using StateLookups = std::vector<std::shared_ptr<const StateLookup>>;
StateLookups build_state_lookups(const SnapshotStates& states, std::size_t record_budget = 2'000'000);

// Every distinct record of a load's states, and those records by folded
// page name, made in one pass that compares each state with the one
// before it (they share most of their records): a question about one
// page reads its own records and those linking it, and asks each state
// whether it holds them, where reading a state record by record reads
// every record of every state. Empty (`usable` false) when a state is not
// in strict path order. Views into the states' records, which must
// outlive it.
struct RecordIndex {
  bool usable = false;
  std::vector<const StateRecord*> records;
  std::unordered_map<std::string_view, std::vector<const StateRecord*>> pages;
  // A hash of each link target of each record, record after record, and
  // where each record's end: what finds the records linking a page
  // without comparing every target's text.
  std::vector<std::uint32_t> target_hashes;
  std::vector<std::size_t> target_ends;
};
RecordIndex build_record_index(const SnapshotStates& states);

// With `lookups` (made from `states`), the same rows, read through them;
// a state without its lookup is read through `records` (made from
// `states`) when given.
std::vector<PageHistoryEntry> page_history(std::string_view page, const std::vector<SnapshotInfo>& snapshots,
                                           const SnapshotStates& states, std::size_t limit,
                                           const StateLookups* lookups = nullptr, const RecordIndex* records = nullptr);

// The timestamp of the oldest snapshot among the `window` newest in which
// `page` links to `target`.
std::optional<std::string> first_link_timestamp(std::string_view page, std::string_view target,
                                                const std::vector<SnapshotInfo>& snapshots,
                                                const SnapshotStates& states, std::size_t window);
// The same for several targets at once, in their order, from one pass
// over the states.
std::vector<std::optional<std::string>> first_link_timestamps(std::string_view page,
                                                              const std::vector<std::string>& targets,
                                                              const std::vector<SnapshotInfo>& snapshots,
                                                              const SnapshotStates& states, std::size_t window,
                                                              const StateLookups* lookups = nullptr,
                                                              const RecordIndex* records = nullptr);

// --- trends and timelines -------------------------------------------------------------

// At most n elements spread evenly over the list, first and last included.
template <class T>
std::vector<T> evenly_spaced(const std::vector<T>& items, std::size_t n) {
  std::vector<T> out;
  std::size_t len = items.size();
  if (n == 0 || len == 0) return out;
  if (len <= n) return items;
  out.reserve(n);
  if (n == 1) {
    out.push_back(items.front());
    return out;
  }
  for (std::size_t i = 0; i < n; ++i) out.push_back(items[i * (len - 1) / (n - 1)]);
  return out;
}

Result<std::optional<VaultTrend>> build_vault_trend(const std::vector<SnapshotInfo>& snapshots,
                                                    const std::string& vault_root, const time::DateTime& now);
// The same over states already loaded.
std::optional<VaultTrend> build_vault_trend(const std::vector<SnapshotInfo>& snapshots, const SnapshotStates& states);

std::optional<PageEvolution> build_page_evolution(std::string_view page, const std::vector<SnapshotInfo>& snapshots,
                                                  const SnapshotStates& states, const time::DateTime& now,
                                                  const StateLookups* lookups = nullptr,
                                                  const RecordIndex* records = nullptr);
// Sets age_days and stable_days from created_at and last_changed as of
// `now`: an evolution kept from an earlier call, brought up to date. False
// when either time does not parse.
bool set_evolution_ages(PageEvolution& e, const time::DateTime& now);
// The same two ages (age_days, stable_days), leaving `e` as it is.
std::optional<std::pair<std::int64_t, std::int64_t>> evolution_ages(const PageEvolution& e, const time::DateTime& now);

// Without the changes of the pages `unseen` names, when given.
std::vector<RecentChange> vault_timeline(const std::vector<SnapshotInfo>& snapshots, const std::string& vault_root,
                                         std::size_t limit,
                                         const std::function<bool(std::string_view page_name)>& unseen = {});

json::Value build_history_index_document(const VaultTrend& trend,
                                         const std::vector<std::pair<std::string, PageEvolution>>& pages);
// The two parts of that document: its "vault" entry, and the entry of one
// page under "pages" (the document holds them by name, in name order).
json::Value history_index_vault(const VaultTrend& trend);
json::Value history_index_page(const PageEvolution& evo);

// --- the history and diff commands ---------------------------------------------------

std::vector<TimelineEntry> timeline_entries(const std::vector<SnapshotInfo>& snapshots, std::size_t limit);

// The Changes cell of a page-history row: "-", "appeared", "disappeared",
// or "+2L -1B" style counts.
std::string page_changes_text(const std::optional<PageDelta>& delta);

// What the diff compares of one side, drawn from its link graph.
struct DiffSide {
  std::vector<std::string> pages;    // page names of its records
  std::vector<LinkPair> links;       // (page, forward-link target) pairs
  std::vector<std::string> orphans;  // the graph's orphans
  std::vector<LinkPair> dead_links;  // (source, target) of dead links
};

// Set differences of each category (each list sorted); with a filter only
// that category's lists are present.
DiffReport compare_states(const DiffSide& baseline, const DiffSide& current, std::optional<DiffCategory> filter,
                          DiffRef from, DiffRef to);

// The diff's baseline snapshot: `from` (else `since`) resolved as a time
// expression, else the one before the newest.
Result<const SnapshotInfo*> select_diff_baseline(const std::vector<SnapshotInfo>& snapshots,
                                                 const std::optional<std::string>& from,
                                                 const std::optional<std::string>& since, const time::DateTime& now);
// The baseline snapshot's cached records, lean (historical_index::load_lean).
Result<std::vector<types::ParsedFile>> load_diff_baseline(const std::string& vault_root, const SnapshotInfo& baseline);
Error err_no_cached_baseline(const std::string& change_id, const std::string& hash);

}  // namespace skav::history::core
