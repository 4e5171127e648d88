/*
 * Answers each history operation without touching the vault: arguments are ignored, and the
 * functions returning a Result or Status fail with one shared message that callers can pass on as
 * an ordinary error. No snapshot or index is read or written.
 */
#include "main/commands/history_access.hpp"

namespace skav::main {

namespace {
const char* kUnavailable = "history is not available yet in this build of skav";
}

Result<std::vector<SnapshotSummary>> list_history_snapshots(const std::string& /*root*/) { return fail(kUnavailable); }

Result<SnapshotSummary> resolve_snapshot(std::string_view /*expr*/, const std::vector<SnapshotSummary>& /*snapshots*/) {
  return fail(kUnavailable);
}

// The return type has no room for an error, so nullopt is the answer for every description, and
// the shared message never appears.
std::optional<std::string> description_root_hash(std::string_view /*description*/) { return std::nullopt; }

Result<std::optional<std::string>> take_history_snapshot(const std::string& /*root*/,
                                                         const std::optional<std::string>& /*hash*/) {
  return fail(kUnavailable);
}

Status save_historical_index(const std::string& /*root*/, const std::string& /*hash*/,
                             const std::vector<types::ParsedFile>& /*files*/) {
  return fail(kUnavailable);
}

Result<std::optional<std::map<std::string, types::ParsedFile>>> load_historical_index(const std::string& /*root*/,
                                                                                      const std::string& /*hash*/) {
  return fail(kUnavailable);
}

}  // namespace skav::main
