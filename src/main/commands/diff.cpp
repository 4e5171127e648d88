// `diff`: the vault's link graph now against that of a baseline snapshot,
// in four categories (pages, links, orphans, dead links). The baseline is
// `--from` (else `--since`) resolved as a time expression, else the
// snapshot before the newest; its state comes from the historical index
// cache, which is only read.
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/table.hpp"
#include "graph/link_graph.hpp"
#include "history/core.hpp"
#include "history/datetime.hpp"
#include "history/jj_backend.hpp"
#include "history/service.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/loader.hpp"

namespace skav::main {

namespace {

history::DiffCategory category_of(ChangeCategory c) {
  switch (c) {
    case ChangeCategory::Pages: return history::DiffCategory::Pages;
    case ChangeCategory::Links: return history::DiffCategory::Links;
    case ChangeCategory::Orphans: return history::DiffCategory::Orphans;
    case ChangeCategory::DeadLinks: break;
  }
  return history::DiffCategory::DeadLinks;
}

// What the diff compares of one state, drawn from its graph.
history::core::DiffSide side_of(const std::vector<types::ParsedFile>& files, const graph::LinkGraph& g) {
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

std::string count_of(const std::optional<std::vector<std::string>>& v) { return std::to_string(v ? v->size() : 0); }
std::string count_of(const std::optional<std::vector<history::LinkPair>>& v) {
  return std::to_string(v ? v->size() : 0);
}

Status print_report(OutputMode mode, const history::DiffReport& r) {
  if (mode == OutputMode::Json) return print_json_result(r);
  Table t({"Category", "Added / Gained", "Removed / Resolved"});
  if (r.pages_added) t.add_row({"Pages", count_of(r.pages_added), count_of(r.pages_removed)});
  if (r.links_added) t.add_row({"Links", count_of(r.links_added), count_of(r.links_removed)});
  if (r.orphans_gained) t.add_row({"Orphans", count_of(r.orphans_gained), count_of(r.orphans_resolved)});
  if (r.dead_links_added) t.add_row({"Dead links", count_of(r.dead_links_added), count_of(r.dead_links_resolved)});
  write_stdout(t.render());
  return {};
}

}  // namespace

Status cmd_diff(const GlobalOptions& cli, OutputMode mode, const cmd::Diff& args) {
  auto loaded = load_vault(cli);
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& current = *loaded;

  auto repo = history::open_history(current.root);
  if (!repo) return fail(std::move(repo.error()).context("opening jj workspace for diff"));
  auto snaps = history::list_snapshots(*repo, history::kSnapshotListLimit);
  if (!snaps) return fail(std::move(snaps.error()).context("listing jj snapshots"));

  const history::DateTime now = history::now_local();
  auto baseline = history::core::select_diff_baseline(*snaps, args.from, args.since, now);
  if (!baseline) return fail(std::move(baseline.error()));
  const history::SnapshotInfo& base = **baseline;
  auto base_files = history::core::load_diff_baseline(current.root, base);
  if (!base_files) return fail(std::move(base_files.error()));
  const graph::LinkGraph base_graph = graph::LinkGraph::build(graph::RecordLinks(*base_files));

  history::DiffRef from{base.change_id, base.commit_id, history::to_rfc3339(base.timestamp)};
  history::DiffRef to{"HEAD", std::nullopt, std::nullopt};
  std::optional<history::DiffCategory> filter;
  if (args.filter) filter = category_of(*args.filter);
  const history::DiffReport report =
      history::core::compare_states(side_of(*base_files, base_graph), side_of(current.files, current.graph), filter,
                                    std::move(from), std::move(to));
  return print_report(mode, report);
}

}  // namespace skav::main
