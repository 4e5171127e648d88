// `diff`: the vault's link graph now against that of a baseline snapshot,
// in four categories (pages, links, orphans, dead links). The baseline is
// `--from` (else `--since`) resolved as a time expression, else the
// snapshot before the newest; its state comes from the historical index
// cache, which is only read.
#include "main/commands/diff.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/table.hpp"
#include "history/records.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "vault/diff.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

cli::Command diff_command() {
  cli::Command c("diff");
  c.arg(option("from", "from", "REF", "Git ref or jj change-ID / time expression to use as the diff baseline"));
  c.arg(option("since", "since", "DATE", "Baseline date expression (ISO 8601 or natural language; alias for --from)"));
  c.arg(option("filter", "filter", "CATEGORY", "Filter output to one change category")
            .value_parser(value_set_parser<ChangeCategory>()));
  c.about("Compute graph-level diff against a git ref or historical snapshot");
  return c;
}

mapping::Mapped<Diff> diff_from_matches(const cli::ArgMatches& m) {
  Diff d;
  d.from = mapping::optional_string(m, "from");
  d.since = mapping::optional_string(m, "since");
  d.filter = mapping::optional_value<ChangeCategory>(m, "filter");
  return d;
}

}  // namespace cmd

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
  // The comparison reads page names and the link graph alone.
  auto loaded = vault::load(open_options(cli, types::RecordParts::Lean));
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& current = *loaded;

  vault::DiffRequest request{.from = args.from, .since = args.since};
  if (args.filter) request.only = category_of(*args.filter);
  auto report = vault::diff_against_history(current, request);
  if (!report) return fail(std::move(report.error()));
  return print_report(mode, *report);
}

}  // namespace skav::main
