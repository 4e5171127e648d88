// `reason conflicts`: the literals whose positive and negative sides are
// both concluded by some rule or fact without the theory settling which
// wins, with the competing rules, the superiority pairs already between
// them and, on request, resolutions in the rule language's keywords.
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

namespace {

using query::ConflictsReport;
using reason::CompetingRule;

// An empty label marks a fact, which is printed without rule type or body. A rule with an empty
// body loses its arrow as well: the body `bird`, `healthy` gives `bird, healthy => flies`, no body
// gives just `flies`.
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
    // The counter is raised before it is printed, so the numbering starts at 1.
    out += fmt::format("{}. Contested literal: {}\n\n", ++i, c.literal);
    // Each side goes through the same list of rules and keeps those whose head is exactly its
    // text. With the sides `flies` and `~flies`, a rule headed `~flies` appears under the second
    // heading only.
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
    // Without suggestions the heading is dropped too, even when they were asked for.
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
  // The flag goes to the query as well as to the table.
  auto found = query::conflicts(vault->loaded, vault->build, {.suggest = args.suggest});
  if (!found) return fail(std::move(found.error()));
  const ConflictsReport& report = *found;

  if (mode == OutputMode::Json) {
    // A failed JSON print returns its own error, ahead of the conflict status below.
    if (auto st = print_json_result(report); !st) return st;
  } else {
    write_stdout(table_text(report, args.suggest));
  }
  // Comes after the output, so the full report is written even when the command then fails.
  if (args.fail_on_conflicts && report.conflict_count > 0) return fail(Error::reported(ErrorKind::Conflict));
  return {};
}

}  // namespace skav::main
