#include "main/commands/reason_common.hpp"

#include <fmt/format.h>

#include "base/output.hpp"

namespace skav::main {

void print_theory_stats(std::uint64_t blocks, std::uint64_t files_with_blocks, const reason::ReasoningSummary& s,
                        std::uint64_t parse_ms, std::uint64_t construction_ms, std::uint64_t reasoning_ms,
                        std::uint64_t total_ms) {
  write_stderr(fmt::format(
      "TVL blocks extracted: {}\nSource files with TVL: {}\n"
      "Theory: {} facts, {} rules, {} defeaters, {} superiority relations\n"
      "TVL parse time: {}ms\nTheory construction time: {}ms\nReasoning time: {}ms\nTotal elapsed: {}ms\n",
      blocks, files_with_blocks, s.fact_count, s.rule_count, s.defeater_count, s.superiority_count, parse_ms,
      construction_ms, reasoning_ms, total_ms));
}

Result<TheoryBuild> build_vault_theory(const LoadedVault& loaded, bool no_cache, bool verbose) {
  reason::TheoryBuildFigures figures;
  auto build = reason::build_vault_theory(loaded.root, loaded.files, {.use_cache = !no_cache}, &figures);
  if (verbose) {
    if (figures.cache_hit) write_stderr("Theory cache hit — re-reasoning from cached theory\n");
    if (figures.cache_save_error)
      write_stderr(fmt::format("Warning: failed to save theory cache: {}\n", *figures.cache_save_error));
    if (build)
      print_theory_stats(figures.blocks, figures.files_with_blocks, build->reasoning.summary, figures.parse_ms,
                         figures.construction_ms, figures.reasoning_ms, figures.total_ms);
  }
  return build;
}

bool has_tvl_blocks(const LoadedVault& loaded) { return reason::has_rule_blocks(loaded.files); }

Error no_tvl_blocks() {
  return Error::problem(ErrorKind::NotFound, "No TVL blocks found in vault", "No TVL blocks found in vault.\n");
}

Result<ReasonedVault> load_and_reason(const GlobalOptions& cli) {
  auto loaded = vault::load(open_options(cli));
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  if (Status s = require_tvl_blocks(*loaded); !s) return tl::unexpected(std::move(s.error()));
  auto build = build_vault_theory(*loaded, cli.no_cache, cli.verbose > 0);
  if (!build) return tl::unexpected(std::move(build.error()));
  return ReasonedVault{std::move(*loaded), std::move(*build)};
}

}  // namespace skav::main
