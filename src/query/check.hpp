// `check`: dead links, links to a missing place, orphans, scanner diagnostics, rule diagnostics and
// rule-block drift, with a summary and whether they fail a run.
#pragma once

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "check/check.hpp"
#include "vault/vault.hpp"

namespace skav::query {

// The report as the JSON form shows it: the findings, then the snapshot of
// an `at` load.
struct CheckReport {
  std::vector<graph::DeadLink> dead_links;
  std::vector<check::MissingPlace> missing_places;
  std::vector<graph::OrphanPage> orphans;
  std::vector<types::Diagnostic> syntax_errors;
  std::vector<types::Diagnostic> tvl_diagnostics;
  std::vector<types::DriftDiagnostic> drift_diagnostics;
  check::Summary summary;
  std::optional<vault::SnapshotRecord> snapshot;
  // The verdict, outside the JSON form: no finding at all, and findings at
  // or above the request's level.
  bool clean = false;
  bool failed = false;
};
constexpr auto json_shape(json::Of<CheckReport>) {
  using R = CheckReport;
  return json::record<R>(
      "CheckReport", json::field("dead_links", &R::dead_links), json::field("orphans", &R::orphans),
      json::field("syntax_errors", &R::syntax_errors), json::field("tvl_diagnostics", &R::tvl_diagnostics),
      json::field("drift_diagnostics", &R::drift_diagnostics), json::field("summary", &R::summary),
      json::field("missing_places", &R::missing_places), json::field("snapshot", &R::snapshot).omit_if_none());
}

struct CheckRequest {
  check::Sections sections{};
  check::FailOn fail_on = check::FailOn::Error;
  // Reuse and store the rule-block findings under the vault's .skav.
  bool rule_findings = true;
};

// Never fails: a check with findings is a report like any other.
Result<CheckReport> check(const vault::LoadedVault& v, const CheckRequest& request);

}  // namespace skav::query
