/*
 * Implements the `stats` command, from its single option to the printed report. The requested
 * number of most-linked pages travels through the Stats record into query::stats, which computes
 * the figures from a vault loaded with reduced contents. cmd_stats then either prints the whole
 * report as JSON or builds the text in one string, written once at the end, so a failed load or
 * query leaves no partial report.
 */
#include "main/commands/stats.hpp"

#include <string>

#include <fmt/format.h>

#include "base/table.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/stats.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command stats_command() {
  Command c("stats");
  c.arg(option("top", "top", "TOP", "Number of most-linked pages to show").value_parser(u64()).default_value("10"));
  c.about("Print summary statistics");
  return c;
}

mapping::Mapped<Stats> stats_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(top, mapping::required_unsigned<std::uint64_t>(m, "top"));
  return Stats{top};
}

}  // namespace cmd

namespace {

// Indents by two and pads to 16 characters, so values line up from the 19th column: "Nodes:" gets
// ten blanks after it. A longer text is not cut and would push its value to the right.
std::string label(std::string_view text) { return fmt::format("  {:<16}", text); }

}  // namespace

Status cmd_stats(const GlobalOptions& cli, OutputMode mode, const cmd::Stats& args) {
  // Lean records carry everything this command reads; it reads neither
  // the load's own figures (the hash it reports is the stored one) nor the
  // page tables.
  vault::OpenOptions open = open_options(cli, types::RecordParts::Lean);
  // These switches hold only as long as the code below, query::stats included, has no use for what
  // they leave out; a new figure in the report may need one of them back.
  open.figures = false;
  open.page_tables = false;
  open.keep_spent = true;
  auto loaded = vault::load(open);
  if (!loaded) return fail(std::move(loaded.error()));
  // `loaded` is moved from here on, as `report` is further down; read only through the references
  // v and r.
  const LoadedVault& v = kept_to_exit(std::move(*loaded));

  auto report = query::stats(v, {.top = args.top, .log = stderr_log(), .keep_tables = true});
  if (!report) return fail(std::move(report.error()));
  const query::StatsReport& r = left_to_exit(std::move(*report));

  if (mode == OutputMode::Json) return print_json_result(r);

  Table t({"Metric", "Value"});
  t.add_row({"Pages", std::to_string(r.pages)});
  t.add_row({"Links", std::to_string(r.links)});
  t.add_row({"Unique targets", std::to_string(r.unique_targets)});
  t.add_row({"Dead links", std::to_string(r.dead_links)});
  t.add_row({"Orphans", std::to_string(r.orphans)});
  t.add_row({"Connected components", std::to_string(r.connected_components)});
  // The recorded hash is optional, and its absence is shown as "N/A" rather than as an empty cell.
  t.add_row({"Vault content hash", r.vault_content_hash ? shown(*r.vault_content_hash) : "N/A"});
  t.add_row({"TVL blocks", std::to_string(r.tvl_blocks)});
  t.add_row({"Grounded TVL blocks", std::to_string(r.grounded_tvl_blocks)});
  t.add_row({"Explicitly grounded facts", std::to_string(r.explicitly_grounded_facts)});
  std::string out = t.render();
  // With no ranked pages the heading is dropped along with the table.
  if (!r.most_linked.empty()) {
    Table m({"#", "Page", "Backlinks"});
    // Ranks are shown from 1, in the order the report lists the pages.
    for (std::size_t i = 0; i < r.most_linked.size(); ++i)
      m.add_row({std::to_string(i + 1), shown(r.most_linked[i].page), std::to_string(r.most_linked[i].backlink_count)});
    out += "\nMost linked pages:\n" + m.render();
  }
  out += "\nGraph:\n";
  out += label("Nodes:") + std::to_string(r.graph.nodes) + "\n";
  out += label("Edges:") + std::to_string(r.graph.edges) + "\n";
  out += label("Bytes:") + std::to_string(r.graph.bytes) + "\n";
  // A report without history omits this section, whereas a history with empty dates still prints
  // it with "N/A" in their place.
  if (r.history) {
    const query::HistorySummary& h = *r.history;
    out += "\nHistory:\n";
    out += label("Snapshots:") + std::to_string(h.snapshot_count) + "\n";
    out += label("Unique states:") + std::to_string(h.unique_states) + "  (vault_root_hash deduplication)\n";
    out += label("Oldest:") + (h.oldest.empty() ? "N/A" : h.oldest) + "\n";
    out += label("Newest:") + (h.newest.empty() ? "N/A" : h.newest) + "\n";
    out += label("Cache entries:") + std::to_string(h.cache_entries) + "\n";
    out += label("Cache size:") + fmt::format("{:.1f}", h.cache_size_mb) + " MB\n";
  }
  write_stdout(out);
  return {};
}

}  // namespace skav::main
