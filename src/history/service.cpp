/*
 * Opens a vault's snapshot history, adds to it, and condenses it into trends, page evolutions and
 * JSON. A snapshot's description carries the vault root hash, and the queries read that hash back
 * to find the stored state. They start from one list of snapshots, newest first; those that follow
 * pages or links load the matching states, where position i belongs to snapshot i, and pass both
 * to the core functions. Opening and taking snapshots report errors, while the queries answer with
 * an empty, absent or null result.
 */
#include "history/service.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "history/core.hpp"
#include "history/historical_index.hpp"

namespace skav::history {

namespace {

// The listed snapshots, or nothing on any failure or an empty history.
std::optional<std::vector<SnapshotInfo>> listed(const std::string& vault_root) {
  auto repo = open_history(vault_root);
  if (!repo) return std::nullopt;
  auto snaps = list_snapshots(*repo, kSnapshotListLimit);
  // An empty list counts as no history, so callers may use front() and back() unchecked.
  if (!snaps || snaps->empty()) return std::nullopt;
  return std::move(*snaps);
}

}  // namespace

Result<JjRepo> open_history(const std::string& vault_root) {
  struct stat st {};
  // Tested before opening, so that a vault without this directory gets the NO_HISTORY message;
  // take_snapshot opens the workspace without this test.
  if (::stat((vault_root + "/.skav/jj").c_str(), &st) != 0) return fail(kNoHistoryMessage);
  return open_workspace(vault_root);
}

std::string snapshot_description(const std::optional<std::string>& vault_root_hash,
                                 const std::vector<CoAuthor>& co_authors) {
  std::string d = vault_root_hash ? "skav-snapshot vault_root_hash=" + *vault_root_hash : "skav-snapshot";
  if (!co_authors.empty()) {
    d += "\n";
    for (const CoAuthor& c : co_authors) d += fmt::format("\nCo-authored-by: {} <{}>", c.first, c.second);
  }
  return d;
}

Result<std::optional<std::string>> take_snapshot(const std::string& vault_root,
                                                 const std::optional<std::string>& vault_root_hash,
                                                 const std::optional<Author>& author,
                                                 const std::vector<CoAuthor>& co_authors, const FileLister& lister,
                                                 const KnownStat& known) {
  // An unchanged vault is the common case, and is told without opening
  // the store.
  if (vault_root_hash && noted_newest_holds(vault_root, *vault_root_hash)) return std::optional<std::string>();
  auto repo = open_workspace(vault_root);
  if (!repo) return fail(repo.error());
  std::string description = snapshot_description(vault_root_hash, co_authors);
  if (vault_root_hash) {
    auto newest = list_snapshots(*repo, 1);
    // The hash is looked for anywhere in the newest description, co-author lines included. A
    // listing that fails or is empty falls through to taking a snapshot.
    if (newest && !newest->empty() && newest->front().description.find(*vault_root_hash) != std::string::npos) {
      // Noted here so that the next call with an unchanged vault can return before opening the
      // store.
      note_newest_snapshot(*repo, *vault_root_hash);
      return std::optional<std::string>();
    }
  }
  auto made = snapshot_commit(*repo, description, author, lister, known);
  // The description written holds the hash.
  if (made && *made && vault_root_hash) note_newest_snapshot(*repo, *vault_root_hash);
  return made;
}

std::map<std::string, std::string> link_first_seen(const std::string& page, const std::vector<std::string>& targets,
                                                   const std::string& vault_root) {
  std::map<std::string, std::string> out;
  if (targets.empty()) return out;
  auto snaps = listed(vault_root);
  if (!snaps) return out;
  SnapshotStates states = load_snapshot_files(*snaps, vault_root);
  const auto when = core::first_link_timestamps(page, targets, *snaps, states, states.size());
  // Times stand at their target's position. Targets that never got one are left out, and of
  // targets differing only in case the last one with a time wins.
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (when[i]) out.insert_or_assign(text::to_lower(targets[i]), *when[i]);
  return out;
}

std::optional<std::string> export_history_index(const std::string& vault_root,
                                                const std::vector<std::string>& page_names) {
  auto snaps = listed(vault_root);
  if (!snaps) return std::nullopt;
  // Read once, so every page's evolution is measured against the same moment.
  time::DateTime now = time::now_local();
  SnapshotStates states = load_snapshot_files(*snaps, vault_root);
  auto trend = core::build_vault_trend(*snaps, states);
  if (!trend) return std::nullopt;
  std::vector<std::pair<std::string, PageEvolution>> pages;
  for (const std::string& name : page_names) {
    // A page without an evolution is skipped and does not fail the export.
    if (auto evo = core::build_page_evolution(name, *snaps, states, now)) pages.emplace_back(name, std::move(*evo));
  }
  json::Value doc = core::build_history_index_document(*trend, pages);
  json::Writer w(json::Layout::Compact);
  json::write_value(w, doc);
  if (w.failed()) return std::nullopt;
  return w.take();
}

json::Value hook_history_json(const std::string& vault_root) {
  auto snaps = listed(vault_root);
  if (!snaps) return nullptr;
  std::vector<std::string> hashes;
  for (const SnapshotInfo& s : *snaps) {
    auto h = core::find_vault_root_hash(s.description);
    // Collects the two latest differing hashes, stepping over snapshots without one and repeats of
    // the last. Descriptions with hashes A, A, none, B give A and B.
    if (!h || (!hashes.empty() && hashes.back() == *h)) continue;
    hashes.push_back(*h);
    if (hashes.size() == 2) break;
  }
  json::Value delta = nullptr;
  if (hashes.size() == 2) {
    // hashes[0] is the newer state. The delta stays null if either state does not load, while the
    // remaining members are still filled in.
    auto current = historical_index::load_lean(vault_root, hashes[0]);
    auto previous = historical_index::load_lean(vault_root, hashes[1]);
    if (current && *current && previous && *previous) {
      auto d = json::to_value(core::snapshot_delta(**previous, **current));
      if (d) delta = std::move(*d);
    }
  }
  json::Value out;
  // Counts every listed snapshot, including repeats and those without a hash, up to
  // kSnapshotListLimit.
  out["snapshot_count"] = snaps->size();
  out["oldest"] = time::to_rfc3339(snaps->back().timestamp);
  out["newest"] = time::to_rfc3339(snaps->front().timestamp);
  out["vault_root_hash"] = hashes.empty() ? json::Value(nullptr) : json::Value(hashes[0]);
  out["previous_vault_root_hash"] = hashes.size() < 2 ? json::Value(nullptr) : json::Value(hashes[1]);
  out["delta"] = std::move(delta);
  return out;
}

std::optional<VaultTrend> vault_trend(const std::string& vault_root) {
  auto snaps = listed(vault_root);
  if (!snaps) return std::nullopt;
  return core::build_vault_trend(*snaps, load_snapshot_files(*snaps, vault_root));
}

std::optional<PageEvolution> page_evolution(const std::string& page, const std::string& vault_root) {
  auto snaps = listed(vault_root);
  if (!snaps) return std::nullopt;
  SnapshotStates states = load_snapshot_files(*snaps, vault_root);
  return core::build_page_evolution(page, *snaps, states, time::now_local());
}

}  // namespace skav::history
