/*
 * Runs the vault checks over the loaded files, page index and graph, then moves the findings into
 * one report with the vault's snapshot and two verdicts. Findings never turn into an error result.
 */
#include "query/check.hpp"

#include <utility>

namespace skav::query {

Result<CheckReport> check(const vault::LoadedVault& v, const CheckRequest& request) {
  check::Report found = check::check_vault({.files = v.files, .pages = v.page_index, .graph = v.graph},
                                           request.sections, v.root, {.rule_findings = request.rule_findings});
  // Both verdicts are taken before the moves below, which may empty the lists they depend on.
  const bool failed = check::fails(found, request.fail_on);
  const bool clean = found.clean();
  return CheckReport{.dead_links = std::move(found.dead_links),
                     .missing_places = std::move(found.missing_places),
                     .orphans = std::move(found.orphans),
                     .syntax_errors = std::move(found.syntax_errors),
                     .tvl_diagnostics = std::move(found.tvl_diagnostics),
                     .drift_diagnostics = std::move(found.drift_diagnostics),
                     .summary = found.summary,
                     .snapshot = v.snapshot,
                     .clean = clean,
                     .failed = failed};
}

}  // namespace skav::query
