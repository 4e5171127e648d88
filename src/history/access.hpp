// What the vault service and the report commands use of the version
// history, in one place: the snapshot list, the snapshot an `--at`
// expression names, snapshots taken by re-indexing and the historical
// indexes stored beside them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "history/historical_index.hpp"
#include "history/jj_backend.hpp"
#include "history/service.hpp"
#include "types/index_summary.hpp"
#include "types/page.hpp"

namespace skav::history {

struct SnapshotSummary {
  std::string change_id;
  std::string commit_id;
  std::string timestamp;  // RFC 3339 in the snapshot's own offset
  std::string description;
};

// The newest `limit` snapshots of an existing history, newest first; fails
// when the vault has none (that failure wrapped in `open_context` when one
// is given) and with "listing jj snapshots" when the listing does.
Result<std::vector<SnapshotInfo>> list_existing_snapshots(const std::string& root, const std::string& open_context = {},
                                                          std::size_t limit = kSnapshotListLimit);

// The same as summaries, at most 10000.
Result<std::vector<SnapshotSummary>> list_history_snapshots(const std::string& root,
                                                            const std::string& open_context = {});

// The snapshot a time expression names among `snapshots`.
Result<SnapshotSummary> resolve_snapshot(std::string_view expr, const std::vector<SnapshotSummary>& snapshots);

// The 64-digit `vault_root_hash=` token of a snapshot description.
std::optional<std::string> description_root_hash(std::string_view description);

// Records the vault as a snapshot without an author; nothing when the
// newest one already records `hash`. The snapshot holds `files`, the
// records of the scan that gave `hash` (a snapshot records exactly what a
// scan reads), so the vault is not walked a second time; `stamps`, given,
// the status the scan took of some of them, which the snapshot uses
// rather than statting those again.
Result<std::optional<std::string>> take_history_snapshot(const std::string& root,
                                                         const std::optional<std::string>& hash,
                                                         std::span<const types::ParsedFile> files,
                                                         const std::vector<scanner::FileStamp>* stamps = nullptr);

// `whole`, given, completes records that lack their Merkle leaves before
// they are written in full; `index_summary`, given, names the index
// summary written for `files`, which the state may be kept as;
// `records_summary`, given, the identity of an index summary whose records
// `files` are, as read from it.
Status save_historical_index(
    const std::string& root, const std::string& hash, const std::vector<types::ParsedFile>& files,
    const std::function<Result<const types::ParsedFile*>(const types::ParsedFile&)>& whole = {},
    const std::function<std::optional<std::string>()>& index_summary = {},
    const fs::FileIdentity* records_summary = nullptr, const types::SummaryRecords* kept = nullptr,
    const historical_index::LinkedChange* early = nullptr);

// The records stored for a state, in path order, as much of each as
// `parts` asks for: Lean gives lean records (see types::RecordParts, with
// their links in `links`), read without the whole state, and their leaf counts;
// Outline and Whole give whole records, and no counts (the records have
// their leaves).
struct HistoricalRecords {
  std::vector<types::ParsedFile> files;
  struct Leaves {
    std::uint64_t total = 0;
    std::uint64_t dual_hash = 0;
  };
  std::optional<Leaves> leaves;
  // Lean records leave their links here (see LeanState).
  std::shared_ptr<const LinkTable> links;
  std::vector<LinkTable::Range> link_ranges;
};
Result<std::optional<HistoricalRecords>> load_historical_records(const std::string& root, const std::string& hash,
                                                                 types::RecordParts parts);

}  // namespace skav::history
