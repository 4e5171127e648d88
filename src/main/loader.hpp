// The vault loader every vault command runs first: the canonical root, one
// record per page and rule file, the link graph and the load figures.
//
// Without `--at` it merges a scan of the vault with the index cache
// `.skav/index.json`: a file whose modification time is unchanged keeps its
// cached record, one whose time changed but whose Merkle root did not keeps
// the cached record with the new time, and every other file takes its fresh
// record. With `--at` it reads the records stored for a history snapshot
// and touches neither the pages nor the index cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/string_map.hpp"
#include "base/json/record.hpp"
#include "graph/link_graph.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/scan_args.hpp"
#include "scanner/names.hpp"
#include "scanner/walk.hpp"
#include "types/index_summary.hpp"
#include "types/page.hpp"

namespace skav::main {

// The history snapshot a vault was loaded at; `timestamp` in RFC 3339.
struct SnapshotRecord {
  std::string change_id;
  std::string commit_id;
  std::string timestamp;
  std::string description;
  friend bool operator==(const SnapshotRecord&, const SnapshotRecord&) = default;
};
constexpr auto json_shape(json::Of<SnapshotRecord>) {
  return json::record<SnapshotRecord>(
      "SnapshotRecord", json::field("change_id", &SnapshotRecord::change_id),
      json::field("commit_id", &SnapshotRecord::commit_id), json::field("timestamp", &SnapshotRecord::timestamp),
      json::field("description", &SnapshotRecord::description));
}

struct LoadedVault {
  graph::LinkGraph graph;
  std::string root;  // canonical
  std::optional<SnapshotRecord> snapshot;
  StringSet page_names;
  std::uint64_t hash_time_ms = 0;
  std::uint64_t section_time_ms = 0;
  std::uint64_t tier1_hits = 0;
  std::uint64_t tier1_misses = 0;
  std::uint64_t tier2_hits = 0;
  std::uint64_t tier2_misses = 0;
  std::uint64_t files_hashed = 0;
  // Cached files that the scan no longer found.
  std::uint64_t files_dropped = 0;
  std::uint64_t total_leaves = 0;
  std::uint64_t dual_hash_leaves = 0;
  std::vector<types::ParsedFile> files;
  std::vector<scanner::PageEntry> page_index;
  // The vault root hash of `files`, computed in memory on the scan road;
  // nothing on the `--at` road or when no record has a Merkle summary.
  std::optional<std::string> vault_root_hash;
  // What `.skav/index.json` records as its vault root hash after the load
  // (as cache::read_index_root_hash would read it), when the loader knows:
  // it wrote the file, or left the file it read unchanged. Unknown under
  // --no-cache, on the `--at` road and after a failed save.
  std::optional<std::optional<std::string>> stored_root_hash;
};

// The scan options of a command: the shared scan options of a command that
// carries them (none and off for the others), and --verbose.
scanner::ScanOptions scan_options_of(const GlobalOptions& cli, const cmd::ScanArgs& scan = {});

// `dir` made absolute and canonical; fails with "Cannot resolve vault
// directory: <dir>" and the platform's reason.
Result<std::string> resolve_vault_root(std::string_view dir);

// With RecordParts::Lean the records kept from the index cache may be
// lean (see types::RecordParts): for commands that read no more of them.
// The load figures and the cache file are the same either way. `scan` are
// the shared scan options of a command that carries them.
Result<LoadedVault> load_vault(const GlobalOptions& cli, types::RecordParts parts = types::RecordParts::Whole,
                               const cmd::ScanArgs& scan = {});

// Every page and rule file of the vault as fresh records, in walk order,
// without the index cache.
Result<std::vector<types::ParsedFile>> scan_vault(const std::string& root, const scanner::ScanOptions& options);

// The vault root hash of records, as 64 hex digits; nothing when no record
// has a Merkle summary.
std::optional<std::string> vault_root_hex(const std::vector<types::ParsedFile>& files);

// Whole milliseconds of a duration.
template <class D>
std::uint64_t whole_ms(D d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace skav::main
