// The vault's snapshot history as the static build reads it: listed and
// loaded once per build, then asked for the vault trend, each page's
// evolution and link ages, the history index and the recent changes. A
// vault without history answers nothing everywhere.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "history/core.hpp"
#include "history/historical_index.hpp"
#include "history/records.hpp"

namespace skav::site {

// The sparkline of the vault history page: the "total_links" of each
// point of the trend's "trend" list that has one, in order.
std::vector<float> sparkline_points(const json::Value& trend);

class BuildHistory {
 public:
  // Never fails: a missing or unreadable history is an empty one.
  // Without `lookups`, the states by page are left for make_lookups(),
  // and each question reads the states through the index of their
  // records (the same answers) unless given them.
  static BuildHistory load(const std::string& vault_root, bool lookups = true);

  bool empty() const { return snapshots_.empty(); }
  // Newest first.
  const std::vector<history::SnapshotInfo>& snapshots() const { return snapshots_; }
  const std::optional<history::VaultTrend>& trend() const { return trend_; }
  std::optional<history::PageEvolution> page_evolution(const std::string& page) const;
  std::optional<history::PageEvolution> page_evolution(const std::string& page,
                                                       const history::core::StateLookups* lookups) const;
  // Lower-cased link target -> when the page first linked to it.
  std::map<std::string, std::string> link_first_seen(const std::string& page,
                                                     const std::vector<std::string>& targets) const;
  std::map<std::string, std::string> link_first_seen(const std::string& page, const std::vector<std::string>& targets,
                                                     const history::core::StateLookups* lookups) const;
  // Whether the states without lookups are read through the index of
  // their records (rather than record by record).
  bool records_indexed() const { return records_.usable; }
  // The states by page, as load() makes them.
  history::core::StateLookups make_lookups() const;
  // The history as a vault that never held the pages `unseen` names would
  // have recorded it (history::core::seen_history), without states by
  // page, its records indexed.
  BuildHistory without_pages(const std::function<bool(std::string_view)>& unseen) const;
  // The compact text of `history-index.json`, or nothing.
  std::optional<std::string> index_document(const std::vector<std::string>& page_names) const;
  // The vault's recent changes as template values, newest first.
  json::Value recent_changes(std::size_t limit) const;

 private:
  std::string root_;
  std::vector<history::SnapshotInfo> snapshots_;
  history::SnapshotStates states_;
  // The states by page, read for every page of the site.
  history::core::StateLookups lookups_;
  // Every record of the states by page, for the states without lookups.
  history::core::RecordIndex records_;
  std::optional<history::VaultTrend> trend_;
  time::DateTime now_{};
  void index_records_unlooked();
  // The pages left out of the recent changes.
  std::function<bool(std::string_view)> unseen_;
};

}  // namespace skav::site
