// `reason export`: the merged vault theory as TVL with provenance comments,
// or as one JSON document.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "query/reason_analyses.hpp"

namespace skav::main {

// The format is taken from args.output_as alone; the global OutputMode is left unnamed because it
// has no say here. Every value other than Tvl ends in JSON.
Status cmd_reason_export(const GlobalOptions& cli, OutputMode, const cmd::reason::Export& args) {
  auto loaded = vault::load(open_options(cli));
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  const LoadedVault& v = *loaded;
  const bool as_tvl = args.output_as == TheoryExportFormat::Tvl;
  // A vault without TVL blocks counts as a successful, empty export, so it is answered before the
  // theory build: a TVL comment header with zero counts, or the JSON form of EmptyExport.
  if (!has_tvl_blocks(v)) {
    if (as_tvl) {
      write_stdout(
          fmt::format("; Theory extracted from vault: {}\n; 0 source files, 0 facts, 0 rules, 0 defeaters\n", v.root));
      return {};
    }
    return print_json_result(query::EmptyExport{});
  }
  // The build result is needed by both formats; with_conclusions is passed on to whichever
  // renderer runs.
  auto build = build_vault_theory(v, cli.no_cache, cli.verbose > 0);
  if (!build) return tl::unexpected(std::move(build.error()));
  if (as_tvl) {
    write_stdout(query::theory_as_tvl(build->reasoning, v.root, args.with_conclusions));
    return {};
  }
  return print_json_result(query::theory_export(v, build->reasoning, args.with_conclusions));
}

}  // namespace skav::main
