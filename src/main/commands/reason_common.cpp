/*
 * Carries a `reason` subcommand from the global options to a loaded vault with its theory,
 * stopping at the first error.
 */
#include "main/commands/reason_common.hpp"

namespace skav::main {

Result<TheoryBuild> build_vault_theory(const LoadedVault& loaded, bool no_cache, bool verbose) {
  return query::vault_theory(loaded, {.use_cache = !no_cache, .verbose = verbose, .log = stderr_log()});
}

Result<ReasonedVault> load_and_reason(const GlobalOptions& cli) {
  auto loaded = vault::load(open_options(cli));
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  // Refuses a vault without rule blocks before any theory is built.
  if (Status s = require_tvl_blocks(*loaded); !s) return tl::unexpected(std::move(s.error()));
  auto build = build_vault_theory(*loaded, cli.no_cache, cli.verbose > 0);
  if (!build) return tl::unexpected(std::move(build.error()));
  // The vault is moved last because the build reads it.
  return ReasonedVault{std::move(*loaded), std::move(*build)};
}

}  // namespace skav::main
