// The blocking jobs behind the history API: the vault log, the vault at a
// time, the change between two times and one page's history. Each opens
// the snapshot store itself, lists at most 10,000 snapshots, resolves its
// time expressions against one reading of the clock and reads only files
// under `.skav/`; nothing is kept between calls. Every snapshot's state is
// history::snapshot_parsed_files', as for the history commands.
//
// The jobs see every page; a route that hides pages from its caller passes
// the filter, and hidden pages are left out of what the job returns.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "history/records.hpp"

namespace skav::web {

// True for a page the caller may not see; given the names as the result
// holds them (page names, and the lower-cased names of a page history's
// link lists). None: every page is shown.
using HiddenPage = std::function<bool(std::string_view name)>;

// A snapshot as the at and diff answers name it.
struct SnapshotSummary {
  std::string change_id;
  std::string timestamp;  // RFC 3339 in the snapshot's own offset
  friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};

Result<std::vector<history::VaultHistoryEntry>> history_log_job(const std::string& vault_root,
                                                                const std::optional<std::string>& since,
                                                                std::size_t limit, const HiddenPage& hidden = {});

struct HistoryAt {
  SnapshotSummary snapshot;
  std::optional<std::string> vault_root_hash;
  // {link_count, page_name} per record of the state, by page name in byte
  // order; none when the snapshot has no readable state.
  std::optional<std::vector<json::Value>> pages;
};
Result<HistoryAt> history_at_job(const std::string& vault_root, std::string_view t, const HiddenPage& hidden = {});

struct HistoryDiff {
  SnapshotSummary from;
  SnapshotSummary to;
  std::optional<history::SnapshotDelta> delta;  // none unless both states read
};
Result<HistoryDiff> history_diff_job(const std::string& vault_root, std::string_view from, std::string_view to,
                                     const HiddenPage& hidden = {});

// Never empty: a page in no state (or hidden) fails with
// "PAGE_NOT_FOUND: page '<name>' not found in any snapshot".
Result<std::vector<history::PageHistoryEntry>> history_page_job(const std::string& vault_root, std::string_view name,
                                                                std::size_t limit, const HiddenPage& hidden = {});

}  // namespace skav::web
