// The face of version history towards the rest of the program: opening the
// history, taking snapshots, and the summaries the static build, the web
// pages and the lifecycle hooks consume. The exports turn every failure
// into an empty or absent result, so a vault without history still builds
// and renders.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "history/jj_backend.hpp"
#include "history/records.hpp"

namespace skav::history {

// How many snapshots the queries list.
inline constexpr std::size_t kSnapshotListLimit = 10000;

inline constexpr const char* kNoHistoryMessage =
    "NO_HISTORY: No history available. Run `skav index` to create the first snapshot.";

// The snapshot repository for reading; the NO_HISTORY error when the vault
// has none (nothing is created).
Result<JjRepo> open_history(const std::string& vault_root);

// "skav-snapshot", or "skav-snapshot vault_root_hash=<hash>", then an empty
// line and one "Co-authored-by: name <email>" line per co-author.
std::string snapshot_description(const std::optional<std::string>& vault_root_hash,
                                 const std::vector<CoAuthor>& co_authors);

// Takes a snapshot unless the newest one already records `vault_root_hash`;
// the new change id, or nothing when no snapshot was needed.
Result<std::optional<std::string>> take_snapshot(const std::string& vault_root,
                                                 const std::optional<std::string>& vault_root_hash,
                                                 const std::optional<Author>& author,
                                                 const std::vector<CoAuthor>& co_authors, const FileLister& lister = {},
                                                 const KnownStat& known = {});

// Lower-cased target -> when the page first linked to it.
std::map<std::string, std::string> link_first_seen(const std::string& page, const std::vector<std::string>& targets,
                                                   const std::string& vault_root);

// The compact text of `history-index.json`.
std::optional<std::string> export_history_index(const std::string& vault_root,
                                                const std::vector<std::string>& page_names);

// The history member of the lifecycle-hook context, or null.
json::Value hook_history_json(const std::string& vault_root);

std::optional<VaultTrend> vault_trend(const std::string& vault_root);
std::optional<PageEvolution> page_evolution(const std::string& page, const std::string& vault_root);

}  // namespace skav::history
