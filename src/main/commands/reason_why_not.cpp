// `reason why-not LITERAL`: every rule that could conclude a literal that
// is not provable, with what blocks each one, and where the literal is
// asserted as a fact.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/output.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "main/commands/reason_require.hpp"
#include "query/reason_analyses.hpp"

namespace skav::main {

namespace {

// Shows where the literal is asserted as a fact, then each candidate rule with its blockers.
// Having no candidate rules ends the text early with a hint.
std::string table_text(const reason::WhyNot& w) {
  std::string out = fmt::format("Why not '{}'?  (conclusion: {})\n\n", w.literal, w.conclusion);
  if (w.is_fact) {
    out += fmt::format("  '{}' is asserted as a fact in:\n", w.literal);
    for (const auto& f : w.fact_sources) out += fmt::format("    [[{}]]:{} ({})\n", f.page, f.line, f.path);
    out += "\n";
  }
  // The facts above have been printed by now, so a literal can be listed as a fact and still get
  // the line that no rule has it as head.
  if (w.candidate_rules.empty()) {
    out += fmt::format("  No rules have '{}' as their head.\n", w.literal);
    out += "  To make it provable, add a rule or fact asserting it.\n";
    return out;
  }
  out += fmt::format("  {} rule(s) could prove '{}':\n\n", w.candidate_rules.size(), w.literal);
  for (const auto& c : w.candidate_rules) {
    out += fmt::format("  Rule '{}' [{}]  ([[{}]]:{})\n", c.rule_label, c.rule_type, c.source.page, c.source.line);
    out += fmt::format("    {}\n", c.rule_text);
    // With no blockers the loop below does nothing, so this line is all that follows the rule
    // text.
    if (c.blockers.empty()) out += "    No blockers found (body satisfied, no defeaters).\n";
    for (const auto& b : c.blockers) {
      // Blockers fall into two groups: a failed_body is shown as a missing literal, and every
      // other type as DEFEATED with its explanation.
      if (b.blocker_type == "failed_body") {
        out += fmt::format("    MISSING: '{}'\n", b.literal);
        if (b.sources.empty()) {
          out += "      Not asserted by any document in the vault.\n";
          // Moves on to the next blocker, so the heading "Would need to be asserted by" is not
          // printed above an empty list.
          continue;
        }
        out += "      Would need to be asserted by:\n";
        for (const auto& s : b.sources) {
          // A source with a rule label is named by its rule; one without is named by its file
          // path.
          if (s.rule_label) out += fmt::format("        [[{}]]:{} (rule '{}')\n", s.page, s.line, *s.rule_label);
          else out += fmt::format("        [[{}]]:{} ({})\n", s.page, s.line, s.path);
        }
      } else {
        out += fmt::format("    DEFEATED: {}\n", b.explanation);
        // Unlike the missing literals above, a source without a rule label is left out here, as
        // the line would have no rule to name.
        for (const auto& s : b.sources)
          if (s.rule_label) out += fmt::format("      by '{}' at [[{}]]:{}\n", *s.rule_label, s.page, s.line);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace

// Asks the query why the literal is not provable. Two refusals have their own output, an unknown
// literal and a conflict; the rest pass through fail unchanged.
Status cmd_reason_why_not(const GlobalOptions& cli, OutputMode mode, const cmd::reason::WhyNot& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const std::string& literal = args.literal;
  auto answer = query::why_not(vault->loaded, vault->build, {.literal = literal});
  if (!answer) {
    reason::AnalysisError& refused = answer.error();
    // A reference into refused.error, so it must not be used once that error has been moved, as
    // the default case does.
    const std::string& message = refused.error.message();
    switch (refused.error.kind()) {
      case ErrorKind::NotFound: return fail(literal_unknown(mode, message, literal, refused.suggestions));
      // The literal turned out to be provable, so there is nothing to explain. JSON mode adds the
      // command to run instead: for the literal flies it is "skav reason explain flies". Table
      // mode writes the message to standard error.
      case ErrorKind::Conflict:
        if (mode == OutputMode::Json) {
          (void)print_json_result(
              query::ProvableReport{message, literal, fmt::format("skav reason explain {}", literal)});
        } else {
          write_stderr(message + "\n");
        }
        // The answer has already been printed, so just the kind is passed on. A failed JSON print
        // does not change it.
        return fail(Error::reported(ErrorKind::Conflict));
      default: return fail(std::move(refused.error));
    }
  }
  const query::WhyNotOutput& out = *answer;
  if (mode == OutputMode::Json) return print_json_result(out);
  write_stdout(table_text(out));
  return {};
}

}  // namespace skav::main
