// The historical index cache: for each snapshotted vault state, the parsed
// page records of that state in `.skav/history/<vault_root_hash>.json`, so
// past states can be queried without re-reading old files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "history/jj_backend.hpp"
#include "types/page.hpp"

namespace skav::history {

inline constexpr std::uint32_t kHistoricalIndexVersion = 2;
// How many cache files the writers keep.
inline constexpr std::size_t kHistoricalIndexKeep = 100;

using FilesMap = std::map<std::string, types::ParsedFile>;

// The same three members, and JSON form, as the vault index cache.
struct HistoricalIndex {
  std::uint32_t version = kHistoricalIndexVersion;
  FilesMap files;
  std::string vault_root_hash;

  static std::string path(const std::string& vault_root, const std::string& key);
  // The cached files map; nothing when there is no file or it has another
  // version; an error when it cannot be read or parsed, or holds a path
  // that is not vault-relative.
  static Result<std::optional<FilesMap>> load(const std::string& vault_root, const std::string& key);
  // Writes the state, then prunes the directory to the `keep` newest
  // ".json" files by last-write time.
  static Status save(std::size_t keep, const std::string& vault_root, const std::string& key,
                     const std::vector<types::ParsedFile>& files);
};

constexpr auto json_shape(json::Of<HistoricalIndex>) {
  using json::field;
  return json::record<HistoricalIndex>("HistoricalIndex", field("version", &HistoricalIndex::version),
                                       field("files", &HistoricalIndex::files),
                                       field("vault_root_hash", &HistoricalIndex::vault_root_hash));
}

// One element per snapshot, in list order: the records of its cached state,
// or null (no root hash in the description, no cache file, or one that
// does not read). States shared by several snapshots are read once.
// A state is shared, not copied, between the snapshots that record it.
using State = std::shared_ptr<const std::vector<types::ParsedFile>>;
using SnapshotStates = std::vector<State>;
SnapshotStates load_snapshot_files(const std::vector<SnapshotInfo>& snapshots, const std::string& vault_root);

}  // namespace skav::history
