// The historical index cache: for each snapshotted vault state, the parsed
// page records of that state in `.skav/history/<vault_root_hash>.json`
// (the types::HistoricalIndex document), so past states can be queried
// without re-reading old files.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "history/jj_backend.hpp"
#include "types/cache.hpp"
#include "types/page.hpp"

namespace skav::history {

// How many cache files the writers keep.
inline constexpr std::size_t kHistoricalIndexKeep = 100;

namespace historical_index {

std::string path(const std::string& vault_root, const std::string& key);
// `.skav/history/<key>.summary`, the compact form beside the JSON file.
std::string summary_path(const std::string& vault_root, const std::string& key);
// The cached files map; nothing when there is no file or it has another
// version; an error when it cannot be read or parsed, or holds a path that
// is not vault-relative.
Result<std::optional<types::FileMap>> load(const std::string& vault_root, const std::string& key);
// Writes the state (a later record with the same path wins) and its
// summary, then prunes the directory to the `keep` newest ".json" files by
// last-write time; a pruned file's summary goes with it.
Status save(std::size_t keep, const std::string& vault_root, const std::string& key,
            const std::vector<types::ParsedFile>& files);


// The cached state as lean records (path, page name, links, content hash;
// see state_summary.hpp), in path order: from the summary while it matches
// its JSON file, else from the JSON file itself. Nothing and errors as for
// `load`.
Result<std::optional<std::vector<types::ParsedFile>>> load_lean(const std::string& vault_root,
                                                                 const std::string& key);

}  // namespace historical_index

// One record of a past state as the history queries read it. A long
// history holds many states of a large vault in memory at once, so a state
// keeps only this much of each page, with the names the queries compare
// without regard to case folded once.
struct StateRecord {
  std::string path;
  std::string page_name;
  std::string page_folded;                 // page_name, lower-cased
  std::vector<std::string> targets_folded;  // each link's target_page, lower-cased, in link order
  std::optional<types::Hash32> content_hash;  // file_merkle's root hash
  friend bool operator==(const StateRecord&, const StateRecord&) = default;
};
using StateRecords = std::vector<StateRecord>;
StateRecords state_records(const std::vector<types::ParsedFile>& files);

namespace historical_index {
// The cached state as the history queries read it, by the same road as
// load_lean.
Result<std::optional<StateRecords>> load_state(const std::string& vault_root, const std::string& key);
}  // namespace historical_index

// One element per snapshot, in list order: the records of its cached state
// (read by load_lean), or null (no root hash in the description, no cache
// file, or one that does not read). A state is shared, not copied, between
// the snapshots that record it, and read once.
using State = std::shared_ptr<const StateRecords>;
using SnapshotStates = std::vector<State>;
SnapshotStates load_snapshot_files(const std::vector<SnapshotInfo>& snapshots, const std::string& vault_root);

}  // namespace skav::history
