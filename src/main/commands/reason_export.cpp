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
#include "reason/export.hpp"
#include "reason/rows.hpp"

namespace skav::main {

namespace {

struct ExportReport {
  std::vector<reason::ExportFactRow> facts;
  std::vector<reason::ExportRuleRow> rules;
  std::vector<reason::SuperiorityRow> superiority;
  std::optional<std::vector<reason::SourcedConclusion>> conclusions;
  std::vector<types::Diagnostic> diagnostics;
  reason::ReasoningSummary summary;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ExportReport>) {
  using R = ExportReport;
  return json::record<R>("ExportReport", json::field("facts", &R::facts), json::field("rules", &R::rules),
                         json::field("superiority", &R::superiority),
                         json::field("conclusions", &R::conclusions).omit_if_none(),
                         json::field("diagnostics", &R::diagnostics), json::field("summary", &R::summary),
                         json::field("snapshot", &R::snapshot).omit_if_none());
}

// The export of a vault without rule blocks: its keys in byte order.
struct EmptySummary {
  std::uint64_t defeater_count = 0;
  std::uint64_t fact_count = 0;
  std::uint64_t rule_count = 0;
  std::uint64_t source_file_count = 0;
  std::uint64_t superiority_count = 0;
};
constexpr auto json_shape(json::Of<EmptySummary>) {
  using S = EmptySummary;
  return json::record<S>("EmptySummary", json::field("defeater_count", &S::defeater_count),
                         json::field("fact_count", &S::fact_count), json::field("rule_count", &S::rule_count),
                         json::field("source_file_count", &S::source_file_count),
                         json::field("superiority_count", &S::superiority_count));
}
struct EmptyExport {
  std::vector<types::Diagnostic> diagnostics;
  std::vector<reason::ExportFactRow> facts;
  std::vector<reason::ExportRuleRow> rules;
  EmptySummary summary;
  std::vector<reason::SuperiorityRow> superiority;
};
constexpr auto json_shape(json::Of<EmptyExport>) {
  using E = EmptyExport;
  return json::record<E>("EmptyExport", json::field("diagnostics", &E::diagnostics), json::field("facts", &E::facts),
                         json::field("rules", &E::rules), json::field("summary", &E::summary),
                         json::field("superiority", &E::superiority));
}

ExportReport json_report(const LoadedVault& v, const reason::VaultReasoning& vr, bool with_conclusions) {
  ExportReport r;
  r.facts = reason::export_fact_rows(vr.facts);
  r.rules = reason::export_rule_rows(vr.rules);
  r.superiority = reason::superiority_rows(vr.theory.superiorities());
  if (with_conclusions) r.conclusions = vr.conclusions;
  r.diagnostics = vr.diagnostics;
  r.summary = vr.summary;
  r.snapshot = v.snapshot;
  return r;
}

}  // namespace

Status cmd_reason_export(const GlobalOptions& cli, OutputMode, const cmd::reason::Export& args) {
  auto loaded = vault::load(open_options(cli));
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  const LoadedVault& v = *loaded;
  const bool as_tvl = args.output_as == TheoryExportFormat::Tvl;
  if (!has_tvl_blocks(v)) {
    if (as_tvl) {
      write_stdout(fmt::format("; Theory extracted from vault: {}\n; 0 source files, 0 facts, 0 rules, 0 defeaters\n",
                               v.root));
      return {};
    }
    return print_json_result(EmptyExport{});
  }
  auto build = build_vault_theory(v, cli.no_cache, cli.verbose > 0);
  if (!build) return tl::unexpected(std::move(build.error()));
  if (as_tvl) {
    write_stdout(reason::theory_as_tvl(build->reasoning, v.root, args.with_conclusions));
    return {};
  }
  return print_json_result(json_report(v, build->reasoning, args.with_conclusions));
}

}  // namespace skav::main
