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

std::string tvl_text(const LoadedVault& v, const reason::VaultReasoning& vr, bool with_conclusions) {
  const reason::ReasoningSummary& s = vr.summary;
  std::string out = fmt::format("; Theory extracted from vault: {}\n; {} source files, {} facts, {} rules, {} defeaters\n;\n",
                                v.root, s.source_file_count, s.fact_count, s.rule_count, s.defeater_count);
  for (const auto& f : vr.facts)
    out += fmt::format("; --- From: {}:{} ---\n(given {})\n", f.source_file, f.source_line,
                       reason::literal_as_tvl(f.literal.to_string()));
  for (const auto& r : vr.rules) {
    const std::string_view keyword = r.rule_type == reason::RuleStrength::Strict       ? "always"
                                     : r.rule_type == reason::RuleStrength::Defeasible ? "normally"
                                                                                       : "except";
    out += fmt::format("; --- From: {}:{} ---\n", r.source_file, r.source_line);
    const std::string head = reason::literal_as_tvl(r.head.to_string());
    const std::vector<std::string> body = reason::literals_as_tvl(r.body);
    if (body.empty()) {
      out += fmt::format("({} {} {})\n", keyword, r.label, head);
    } else if (body.size() == 1) {
      out += fmt::format("({} {}\n  {}\n  {})\n", keyword, r.label, body[0], head);
    } else {
      out += fmt::format("({} {}\n  (and {})\n  {})\n", keyword, r.label, fmt::join(body, " "), head);
    }
  }
  for (const auto& [sup, inf] : vr.theory.superiorities()) out += fmt::format("(prefer {} {})\n", sup, inf);
  if (with_conclusions) {
    out += "\n; --- Conclusions ---\n";
    for (const auto& c : vr.conclusions) out += fmt::format("; {} {}\n", reason::conclusion_code(c.conclusion_type), c.literal);
  }
  return out;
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
    write_stdout(tvl_text(v, build->reasoning, args.with_conclusions));
    return {};
  }
  return print_json_result(json_report(v, build->reasoning, args.with_conclusions));
}

}  // namespace skav::main
