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

namespace skav::main {

namespace {

struct ExportFact {
  std::string literal;
  std::string source_file;
  std::uint32_t source_line = 0;
  std::string source_page;
};
constexpr auto json_shape(json::Of<ExportFact>) {
  return json::record<ExportFact>(
      "ExportFact", json::field("literal", &ExportFact::literal), json::field("source_file", &ExportFact::source_file),
      json::field("source_line", &ExportFact::source_line), json::field("source_page", &ExportFact::source_page));
}

struct ExportRule {
  std::string label;
  reason::RuleStrength rule_type = reason::RuleStrength::Strict;
  std::vector<std::string> body;
  std::string head;
  std::string source_file;
  std::uint32_t source_line = 0;
  std::string source_page;
};
constexpr auto json_shape(json::Of<ExportRule>) {
  using R = ExportRule;
  return json::record<R>("ExportRule", json::field("label", &R::label),
                         json::field("rule_type", &R::rule_type).as<reason::RuleStrengthCodec>(),
                         json::field("body", &R::body), json::field("head", &R::head),
                         json::field("source_file", &R::source_file), json::field("source_line", &R::source_line),
                         json::field("source_page", &R::source_page));
}

struct ExportSuperiority {
  std::string superior;
  std::string inferior;
};
constexpr auto json_shape(json::Of<ExportSuperiority>) {
  return json::record<ExportSuperiority>("ExportSuperiority", json::field("superior", &ExportSuperiority::superior),
                                         json::field("inferior", &ExportSuperiority::inferior));
}

struct ExportReport {
  std::vector<ExportFact> facts;
  std::vector<ExportRule> rules;
  std::vector<ExportSuperiority> superiority;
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
  std::vector<ExportFact> facts;
  std::vector<ExportRule> rules;
  EmptySummary summary;
  std::vector<ExportSuperiority> superiority;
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
                       literal_as_tvl(f.literal.to_string()));
  for (const auto& r : vr.rules) {
    const std::string_view keyword = r.rule_type == reason::RuleStrength::Strict       ? "always"
                                     : r.rule_type == reason::RuleStrength::Defeasible ? "normally"
                                                                                       : "except";
    out += fmt::format("; --- From: {}:{} ---\n", r.source_file, r.source_line);
    const std::string head = literal_as_tvl(r.head.to_string());
    if (r.body.empty()) {
      out += fmt::format("({} {} {})\n", keyword, r.label, head);
    } else if (r.body.size() == 1) {
      out += fmt::format("({} {}\n  {}\n  {})\n", keyword, r.label, literal_as_tvl(r.body[0].to_string()), head);
    } else {
      std::string body;
      for (const auto& b : r.body) {
        if (!body.empty()) body += ' ';
        body += literal_as_tvl(b.to_string());
      }
      out += fmt::format("({} {}\n  (and {})\n  {})\n", keyword, r.label, body, head);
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
  r.facts.reserve(vr.facts.size());
  for (const auto& f : vr.facts) r.facts.push_back({f.literal.to_string(), f.source_file, f.source_line, f.source_page});
  r.rules.reserve(vr.rules.size());
  for (const auto& rule : vr.rules) {
    ExportRule e;
    e.label = rule.label;
    e.rule_type = rule.rule_type;
    for (const auto& b : rule.body) e.body.push_back(literal_as_tvl(b.to_string()));
    e.head = rule.head.to_string();
    e.source_file = rule.source_file;
    e.source_line = rule.source_line;
    e.source_page = rule.source_page;
    r.rules.push_back(std::move(e));
  }
  for (const auto& [sup, inf] : vr.theory.superiorities()) r.superiority.push_back({sup, inf});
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
