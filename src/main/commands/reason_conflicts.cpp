// `reason conflicts`: the literals whose positive and negative sides are
// both concluded by some rule or fact without the theory settling which
// wins, with the competing rules, the superiority pairs already between
// them and, on request, resolutions in the rule language's keywords.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "reason/conflicts.hpp"

namespace skav::main {

namespace {

using reason::RuleStrength;
using reason::SourcedRule;

struct ExistingSuperiority {
  std::string superior;
  std::string inferior;
};
constexpr auto json_shape(json::Of<ExistingSuperiority>) {
  using S = ExistingSuperiority;
  return json::record<S>("ExportSuperiority", json::field("superior", &S::superior),
                         json::field("inferior", &S::inferior));
}

struct CompetingRule {
  std::string label;  // empty for a fact
  std::string rule_type;
  std::string head;
  std::vector<std::string> body;
  std::string source_page;
  std::string source_file;
  std::uint32_t source_line = 0;
};
constexpr auto json_shape(json::Of<CompetingRule>) {
  using C = CompetingRule;
  return json::record<C>("CompetingRule", json::field("label", &C::label), json::field("rule_type", &C::rule_type),
                         json::field("head", &C::head), json::field("body", &C::body),
                         json::field("source_page", &C::source_page), json::field("source_file", &C::source_file),
                         json::field("source_line", &C::source_line));
}

struct RuleConflict {
  std::string literal;
  std::string positive_literal;
  std::string negative_literal;
  std::vector<CompetingRule> competing_rules;
  std::vector<ExistingSuperiority> existing_superiorities;
  bool resolved = false;
  std::vector<std::string> suggestions;
};
constexpr auto json_shape(json::Of<RuleConflict>) {
  using R = RuleConflict;
  return json::record<R>("RuleConflict", json::field("literal", &R::literal),
                         json::field("positive_literal", &R::positive_literal),
                         json::field("negative_literal", &R::negative_literal),
                         json::field("competing_rules", &R::competing_rules),
                         json::field("existing_superiorities", &R::existing_superiorities),
                         json::field("resolved", &R::resolved), json::field("suggestions", &R::suggestions));
}

struct ConflictsReport {
  std::vector<RuleConflict> conflicts;
  std::uint64_t conflict_count = 0;
  std::vector<types::Diagnostic> diagnostics;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ConflictsReport>) {
  using R = ConflictsReport;
  return json::record<R>("ConflictsReport", json::field("conflicts", &R::conflicts),
                         json::field("conflict_count", &R::conflict_count),
                         json::field("diagnostics", &R::diagnostics),
                         json::field("snapshot", &R::snapshot).omit_if_none());
}

CompetingRule competing(const SourcedRule& r) {
  CompetingRule c{r.label, std::string(reason::strength_name(r.rule_type)), r.head.to_string(), {},
                  r.source_page, r.source_file, r.source_line};
  for (const auto& b : r.body) c.body.push_back(b.to_string());
  return c;
}

CompetingRule competing(const reason::SourcedFact& f) {
  return {"", "Fact", f.literal.to_string(), {}, f.source_page, f.source_file, f.source_line};
}

std::vector<const SourcedRule*> of_strength(const std::vector<const SourcedRule*>& rules, RuleStrength s) {
  std::vector<const SourcedRule*> out;
  for (const SourcedRule* r : rules)
    if (r->rule_type == s) out.push_back(r);
  return out;
}

std::vector<std::string> suggestions_for(const reason::LiteralConflict& c, const reason::Theory& theory) {
  const std::string& a = c.atom;
  const auto pd = of_strength(c.positive_rules, RuleStrength::Defeasible);
  const auto nd = of_strength(c.negative_rules, RuleStrength::Defeasible);
  const auto pf = of_strength(c.positive_rules, RuleStrength::Defeater);
  const auto nf = of_strength(c.negative_rules, RuleStrength::Defeater);
  std::vector<std::string> out;
  if (!pd.empty() && !nd.empty()) {
    for (const SourcedRule* p : pd) {
      for (const SourcedRule* n : nd) {
        // A pair already ordered needs no preference; the reverse one
        // would only make the superiority circular.
        if (theory.is_superior(p->label, n->label) || theory.is_superior(n->label, p->label)) continue;
        out.push_back(fmt::format("Add (prefer {} {}) to make '{}' prevail", p->label, n->label, a));
        out.push_back(fmt::format("Add (prefer {} {}) to make '~{}' prevail", n->label, p->label, a));
      }
    }
    for (const SourcedRule* n : nd)
      out.push_back(fmt::format("Convert '{}' to a defeater (except) to block without proving ~{}", n->label, a));
    for (const SourcedRule* p : pd)
      out.push_back(fmt::format("Convert '{}' to a defeater (except) to block without proving {}", p->label, a));
  }
  if (!pd.empty()) {
    for (const SourcedRule* d : nf) {
      out.push_back(fmt::format("Remove defeater '{}' if '~{}' should no longer block '{}'", d->label, a, a));
      out.push_back(fmt::format("Add a strict rule (always) for '{}' to override defeater '{}'", a, d->label));
    }
  }
  if (!nd.empty()) {
    for (const SourcedRule* d : pf) {
      out.push_back(fmt::format("Remove defeater '{}' if '{}' should no longer block '~{}'", d->label, a, a));
      out.push_back(fmt::format("Add a strict rule (always) for '~{}' to override defeater '{}'", a, d->label));
    }
  }
  if (!c.positive_rules.empty() && !c.negative_facts.empty())
    out.push_back(fmt::format("Remove the fact '~{}' if it is no longer applicable", a));
  if (!c.negative_rules.empty() && !c.positive_facts.empty())
    out.push_back(fmt::format("Remove the fact '{}' if it is no longer applicable", a));
  return out;
}

RuleConflict conflict_record(const reason::LiteralConflict& c, const reason::Theory& theory, bool suggest) {
  RuleConflict r;
  r.literal = c.atom;
  r.positive_literal = c.atom;
  r.negative_literal = "~" + c.atom;
  for (const SourcedRule* x : c.positive_rules) r.competing_rules.push_back(competing(*x));
  for (const SourcedRule* x : c.negative_rules) r.competing_rules.push_back(competing(*x));
  for (const auto* f : c.positive_facts) r.competing_rules.push_back(competing(*f));
  for (const auto* f : c.negative_facts) r.competing_rules.push_back(competing(*f));
  for (const auto& [sup, inf] : c.existing_superiorities) r.existing_superiorities.push_back({sup, inf});
  if (suggest) r.suggestions = suggestions_for(c, theory);
  return r;
}

std::string rule_line(const CompetingRule& c) {
  if (c.label.empty()) return fmt::format("     [Fact] {}  ([[{}]]:{})\n", c.head, c.source_page, c.source_line);
  std::string body = c.body.empty() ? "" : fmt::format("{} => ", fmt::join(c.body, ", "));
  return fmt::format("     '{}' [{}]: {}{}  ([[{}]]:{})\n", c.label, c.rule_type, body, c.head, c.source_page,
                     c.source_line);
}

std::string table_text(const ConflictsReport& r, bool suggest) {
  if (r.conflicts.empty()) return "No unresolved conflicts found in theory.\n";
  std::string out = fmt::format("{} unresolved conflict(s) found:\n\n", r.conflicts.size());
  std::size_t i = 0;
  for (const auto& c : r.conflicts) {
    out += fmt::format("{}. Contested literal: {}\n\n", ++i, c.literal);
    for (const std::string* side : {&c.positive_literal, &c.negative_literal}) {
      out += fmt::format("   Rules for '{}':\n", *side);
      for (const auto& rule : c.competing_rules)
        if (rule.head == *side) out += rule_line(rule);
    }
    out += "\n";
    if (c.existing_superiorities.empty()) {
      out += "   No superiority relations between competing rules.\n";
    } else {
      out += "   Existing superiority relations (partial):\n";
      for (const auto& s : c.existing_superiorities) out += fmt::format("     {} > {}\n", s.superior, s.inferior);
    }
    if (suggest && !c.suggestions.empty()) {
      out += "\n   Suggested resolutions:\n";
      for (const auto& s : c.suggestions) out += fmt::format("     - {}\n", s);
    }
    out += "\n";
  }
  return out;
}

}  // namespace

Status cmd_reason_conflicts(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Conflicts& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const LoadedVault& loaded = vault->loaded;
  const TheoryBuild& build = vault->build;
  const reason::VaultReasoning& vr = build.reasoning;

  ConflictsReport report;
  for (const auto& c : reason::unresolved_conflicts(vr)) report.conflicts.push_back(conflict_record(c, vr.theory, args.suggest));
  report.conflict_count = report.conflicts.size();
  report.diagnostics = vr.diagnostics;
  report.snapshot = loaded.snapshot;

  if (mode == OutputMode::Json) {
    if (auto st = print_json_result(report); !st) return st;
  } else {
    write_stdout(table_text(report, args.suggest));
  }
  if (args.fail_on_conflicts && report.conflict_count > 0) return fail(Error::reported(ErrorKind::Conflict));
  return {};
}

}  // namespace skav::main
