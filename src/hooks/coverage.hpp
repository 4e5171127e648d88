// Which pages the render hooks would run on, computed without starting a
// hook and without writing a file: the dry run of one hook, and the
// coverage report of every planned hook with the run statistics of
// `.skav/build/hook-coverage.json` when that file is usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "hooks/composition.hpp"

namespace skav::hooks {

struct DryRunRequest {
  std::string vault_root;  // canonical
  std::string spec;        // "<stage>/<name>"
  std::string theme = "default";
  std::uint64_t limit = 50;
};

struct DryRunResult {
  std::vector<std::string> shown;  // the first `limit` matches in path order, "/" between components
  std::uint64_t total = 0;         // every match
  std::uint64_t limit = 0;
  // "(matched <total>, showing first <limit>; raise with --limit)" when
  // more matched than are shown.
  std::optional<std::string> truncation_note() const;
};

struct HookSpec {
  config::HookStage stage = config::HookStage::Transform;
  std::string name;  // after the first "/"; may hold "/" or be empty
};
// "<stage>/<name>"; a text without "/" or with an unknown stage is refused
// with a message naming what was wrong.
Result<HookSpec> parse_hook_spec(const std::string& spec);

// Errors: a malformed spec or unknown stage (usage), a planning failure
// ("failed to compose <stage> hooks"), no such hook, a manifest that does
// not load ("failed to load manifest <path>"), a selector that does not
// compile, a failed walk ("failed to scan vault <root>").
Result<DryRunResult> dry_run(const DryRunRequest& request);

struct CoverageRequest {
  std::string vault_root;  // canonical
  std::string theme = "default";
  std::optional<config::HookStage> stage;  // all three when absent
};

struct HookCoverageRow {
  std::string stage;
  std::string id;
  std::optional<std::string> manifest_path;
  std::uint64_t matched = 0;
  std::uint64_t matched_of = 0;
  std::uint64_t invoked = 0;
  std::uint64_t failed = 0;
  std::optional<std::uint64_t> p50_ms;
  std::optional<std::uint64_t> p95_ms;
  std::optional<std::string> last_failure_reason;
};

struct UnmatchedHook {
  std::string stage;
  std::string id;
};

struct HookCoverageReport {
  std::string source;  // "build" or "dry-run"
  std::uint64_t total_pages = 0;
  std::vector<HookCoverageRow> hooks;
  std::vector<UnmatchedHook> unmatched_hooks;
  std::vector<std::string> unmatched_pages;
};

Result<HookCoverageReport> coverage(const CoverageRequest& request);
// The table form, ending in a line feed.
std::string render_coverage_table(const HookCoverageReport& report);

constexpr auto json_shape(json::Of<HookCoverageRow>) {
  using R = HookCoverageRow;
  return json::record<R>("HookCoverageRow", json::field("stage", &R::stage), json::field("id", &R::id),
                         json::field("manifest_path", &R::manifest_path), json::field("matched", &R::matched),
                         json::field("matched_of", &R::matched_of), json::field("invoked", &R::invoked),
                         json::field("failed", &R::failed), json::field("p50_ms", &R::p50_ms),
                         json::field("p95_ms", &R::p95_ms),
                         json::field("last_failure_reason", &R::last_failure_reason));
}
constexpr auto json_shape(json::Of<UnmatchedHook>) {
  return json::record<UnmatchedHook>("UnmatchedHook", json::field("stage", &UnmatchedHook::stage),
                                     json::field("id", &UnmatchedHook::id));
}
constexpr auto json_shape(json::Of<HookCoverageReport>) {
  using R = HookCoverageReport;
  return json::record<R>("HookCoverageReport", json::field("source", &R::source),
                         json::field("total_pages", &R::total_pages), json::field("hooks", &R::hooks),
                         json::field("unmatched_hooks", &R::unmatched_hooks),
                         json::field("unmatched_pages", &R::unmatched_pages));
}

}  // namespace skav::hooks
