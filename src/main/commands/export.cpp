/*
 * Loads the vault, has query::export_graph build the link graph and prints it, as JSON or as a
 * count line followed by a table of sources and targets. A failed load or export comes back as an
 * error before anything is printed.
 */
#include "main/commands/export.hpp"

#include <fmt/format.h>

#include "base/table.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/export.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command export_command() { return Command("export").about("Export the complete link graph"); }

// The command adds no options of its own, so the matches are ignored and the mapping cannot fail.
mapping::Mapped<Export> export_from_matches(const cli::ArgMatches&) { return Export{}; }

}  // namespace cmd

Status cmd_export(const GlobalOptions& cli, OutputMode mode, const cmd::Export&) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  auto exported = query::export_graph(*vault);
  if (!exported) return fail(std::move(exported.error()));
  const query::ExportResult& result = *exported;

  if (mode == OutputMode::Json) return print_json_result(result);
  Table table({"Source", "Target"});
  for (const auto& e : result.edges) table.add_row({shown(e.source), shown(e.target)});
  write_stdout(fmt::format("Graph: {} nodes, {} edges\n\n", result.node_count, result.edge_count) + table.render());
  return {};
}

}  // namespace skav::main
