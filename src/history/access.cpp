/*
 * Sits between callers and the history backend, turning backend records into plain summaries and
 * back, and adding context to some errors. Listing opens the history and converts each snapshot;
 * resolving converts the summaries back so that the core resolver can work on them. Taking a
 * snapshot hands the backend the files already scanned, and loading picks the lean or the whole
 * reader by the parts asked for.
 */
#include "history/access.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/time/time.hpp"
#include "history/core.hpp"
#include "history/historical_index.hpp"
#include "history/jj_backend.hpp"

namespace skav::history {

namespace {

// Filled by position, so the order here must stay that of the fields in SnapshotSummary; all four
// are strings and a swap would still compile.
SnapshotSummary summary_of(const SnapshotInfo& s) {
  return {s.change_id, s.commit_id, to_rfc3339(s.timestamp), s.description};
}

// The resolver works on the history's own records; the summaries keep the
// order and the change and commit ids they were made from.
std::vector<SnapshotInfo> infos_of(const std::vector<SnapshotSummary>& snapshots) {
  std::vector<SnapshotInfo> out;
  out.reserve(snapshots.size());
  for (const auto& s : snapshots) {
    SnapshotInfo info;
    info.change_id = s.change_id;
    info.commit_id = s.commit_id;
    info.description = s.description;
    // A timestamp that does not parse leaves the field at its default instead of failing the whole
    // list.
    if (auto t = time::parse_rfc3339(s.timestamp)) info.timestamp = *t;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Result<std::vector<SnapshotInfo>> list_existing_snapshots(const std::string& root, const std::string& open_context,
                                                          std::size_t limit) {
  auto repo = open_history(root);
  if (!repo) {
    if (open_context.empty()) return fail(std::move(repo.error()));
    return fail(std::move(repo.error()).context(open_context));
  }
  auto listed = list_snapshots(*repo, limit);
  if (!listed) return fail(std::move(listed.error()).context("listing jj snapshots"));
  return std::move(*listed);
}

Result<std::vector<SnapshotSummary>> list_history_snapshots(const std::string& root, const std::string& open_context) {
  auto listed = list_existing_snapshots(root, open_context);
  if (!listed) return fail(std::move(listed.error()));
  std::vector<SnapshotSummary> out;
  out.reserve(listed->size());
  for (const auto& s : *listed) out.push_back(summary_of(s));
  return out;
}

Result<SnapshotSummary> resolve_snapshot(std::string_view expr, const std::vector<SnapshotSummary>& snapshots) {
  const std::vector<SnapshotInfo> infos = infos_of(snapshots);
  auto chosen = core::resolve_time_ref(expr, time::now_local(), infos);
  if (!chosen) return fail(std::move(chosen.error()));
  // The resolver returns a pointer into infos, and infos has one entry per summary in the same
  // order. The distance from its start is therefore the position in snapshots: a pointer to the
  // third entry gives index 2.
  return snapshots[static_cast<std::size_t>(*chosen - infos.data())];
}

std::optional<std::string> description_root_hash(std::string_view description) {
  return core::find_vault_root_hash(description);
}

Result<std::optional<std::string>> take_history_snapshot(const std::string& root,
                                                         const std::optional<std::string>& hash,
                                                         std::span<const types::ParsedFile> files,
                                                         const std::vector<scanner::FileStamp>* stamps) {
  // Answers with the paths of the files already scanned and ignores the root it is passed. The
  // span is copied, but not the records it views, so files must live until the snapshot is taken.
  const FileLister scanned = [files](const std::string&) -> Result<std::vector<std::string>> {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& f : files) paths.push_back(f.path);
    return paths;
  };
  // Looked up by path from several threads at once: the table is made at
  // the first look, which an unchanged vault never makes.
  std::unordered_map<std::string_view, const struct stat*> by_path;
  // Threads that arrive during the first look wait in call_once until the table is full. After
  // that it is only read, so the lookups need no lock.
  std::once_flag made;
  const KnownStat known = [&](const std::string& rel) -> const struct stat* {
    std::call_once(made, [&] {
      by_path.reserve(stamps->size());
      // Keys and values point into the stamps themselves, not into copies. If a path is listed
      // twice, its last stamp wins.
      for (const scanner::FileStamp& s : *stamps) by_path.insert_or_assign(s.rel_path, &s.st);
    });
    const auto at = by_path.find(rel);
    return at != by_path.end() ? at->second : nullptr;
  };
  // The lookup dereferences stamps, so it is passed on only when there are some; otherwise an
  // empty function goes in its place. It also refers to locals of this function and must not be
  // kept after the call.
  return take_snapshot(root, hash, std::nullopt, {}, scanned, stamps && !stamps->empty() ? known : KnownStat());
}

Status save_historical_index(const std::string& root, const std::string& hash,
                             const std::vector<types::ParsedFile>& files,
                             const std::function<Result<const types::ParsedFile*>(const types::ParsedFile&)>& whole,
                             const std::function<std::optional<std::string>()>& index_summary,
                             const fs::FileIdentity* records_summary, const types::SummaryRecords* kept,
                             const historical_index::LinkedChange* early) {
  return historical_index::save(kHistoricalIndexKeep, root, hash, files, whole, index_summary, records_summary, kept,
                                early);
}

Result<std::optional<HistoricalRecords>> load_historical_records(const std::string& root, const std::string& hash,
                                                                 types::RecordParts parts) {
  using Out = std::optional<HistoricalRecords>;
  HistoricalRecords out;
  if (parts == types::RecordParts::Lean) {
    auto lean = historical_index::load_lean_state(root, hash, true);
    if (!lean) return fail(std::move(lean.error()));
    // No stored state for this hash is a success with an empty optional, which callers can tell
    // apart from a failed read.
    if (!*lean) return Out();
    out.files = std::move((*lean)->files);
    out.links = std::move((*lean)->links);
    out.link_ranges = std::move((*lean)->link_ranges);
    out.leaves = HistoricalRecords::Leaves{(*lean)->total_leaves, (*lean)->dual_hash_leaves};
    return Out(std::move(out));
  }
  // Reached for any parts value other than Lean. Links, link ranges and leaf counts stay unset on
  // this way.
  auto whole = historical_index::load(root, hash);
  if (!whole) return fail(std::move(whole.error()));
  if (!*whole) return Out();
  // Stored maps are ordered by path, which keeps the record order stable.
  out.files.reserve((*whole)->size());
  for (auto& [path, record] : **whole) out.files.push_back(std::move(record));
  return Out(std::move(out));
}

}  // namespace skav::history
