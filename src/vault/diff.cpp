#include "vault/diff.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/time/time.hpp"
#include "history/access.hpp"

namespace skav::vault {

history::core::DiffSide diff_side(const std::vector<types::ParsedFile>& files, const graph::LinkGraph& g) {
  history::core::DiffSide side;
  std::unordered_set<std::string_view> seen;
  for (const auto& f : files) {
    side.pages.push_back(f.page_name);
    // Pages sharing a name have one node, so one visit gives all its links.
    if (!seen.insert(f.page_name).second) continue;
    for (const auto& l : g.forward_links(f.page_name)) side.links.push_back({f.page_name, l.target});
  }
  for (const auto& o : g.orphans()) side.orphans.push_back(o.page);
  for (const auto& d : g.dead_links()) side.dead_links.push_back({d.source, d.target});
  return side;
}

Result<history::DiffReport> diff_against_history(const LoadedVault& current, const DiffRequest& request) {
  auto snaps = history::list_existing_snapshots(current.root, "opening jj workspace for diff");
  if (!snaps) return fail(std::move(snaps.error()));

  const time::DateTime now = time::now_local();
  auto baseline = history::core::select_diff_baseline(*snaps, request.from, request.since, now);
  if (!baseline) return fail(std::move(baseline.error()));
  const history::SnapshotInfo& base = **baseline;
  auto base_files = history::core::load_diff_baseline(current.root, base);
  if (!base_files) return fail(std::move(base_files.error()));
  // Today's attachments: a link the current vault counts as an attachment
  // link is one in the baseline too, so an unchanged link is no change.
  const graph::LinkGraph base_graph = graph::LinkGraph::build(graph::RecordLinks(*base_files), current.attachments);

  history::DiffRef from{base.change_id, base.commit_id, time::to_rfc3339(base.timestamp)};
  history::DiffRef to{"HEAD", std::nullopt, std::nullopt};
  return history::core::compare_states(diff_side(*base_files, base_graph), diff_side(current.files, current.graph),
                                       request.only, std::move(from), std::move(to));
}

}  // namespace skav::vault
