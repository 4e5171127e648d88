// `reason require LITERAL`: which facts would have to be asserted for the
// literal to become provable, found by a breadth-first walk backwards from
// each rule that concludes it.
#include "main/commands/reason_require.hpp"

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

// Prints the refusal itself and hands back an error for the caller to return through fail. The
// message must not be printed again by the caller.
Error literal_unknown(OutputMode mode, const std::string& message, const std::string& literal,
                      const std::vector<std::string>& suggestions) {
  // The print result is dropped on purpose: the command ends as NotFound whether or not the JSON
  // could be written. The suggestions appear only in this branch; table mode prints the message
  // alone.
  if (mode == OutputMode::Json) {
    (void)print_json_result(query::UnknownLiteralReport{message, literal, suggestions});
  } else {
    write_stderr(message + "\n");
  }
  // Only the kind travels on, since the text has already gone out above.
  return Error::reported(ErrorKind::NotFound);
}

namespace {

// Joins with a comma and a space, so {"a", "b"} becomes "a, b"; an empty list gives an empty
// string, which is why callers test for emptiness first.
std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// Has three endings: the literal is already provable, no solution was found, or the solutions are
// listed one by one.
std::string table_text(const reason::Requirements& r) {
  std::string out;
  // This status has to come with a message, because the message is dereferenced without a test.
  // The string must match the one the analysis sets, or the text falls through to the solutions
  // part.
  if (r.status == "already_provable") {
    out += *r.message + "\n";
    if (!r.assumed.empty()) out += fmt::format("  (with assumed facts: {})\n", joined(r.assumed));
    return out;
  }
  out += fmt::format("Requirements to prove '{}':\n", r.literal);
  if (!r.assumed.empty()) out += fmt::format("  Assumed facts: {}\n", joined(r.assumed));
  out += "\n";
  if (r.solutions.empty()) {
    out += "  No solution paths found.\n";
    return out;
  }
  std::size_t i = 0;
  for (const auto& s : r.solutions) {
    // The counter is raised before it is formatted, so the first solution is numbered 1.
    out += fmt::format("  Solution {} via rule '{}' ([[{}]]:{})\n", ++i, s.via_rule, s.source_page, s.source_line);
    out += fmt::format("    {}\n", s.rule_text);
    if (s.note) out += fmt::format("    Note: {}\n", *s.note);
    // A solution with an empty list is still shown, with a line saying that its rule needs no
    // further facts.
    if (s.required_facts.empty()) {
      out += "    No additional facts required.\n";
    } else {
      out += fmt::format("    {} fact(s) required:\n", s.required_facts.size());
      for (const auto& f : s.required_facts) {
        out += fmt::format("      - '{}' (needed by rule '{}')\n", f.literal, f.needed_by_rule);
        out += fmt::format("        {}\n", f.reason);
        out += fmt::format("        defined in: [[{}]]\n", f.needed_in_page);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace

// Passes the literal, the limit on solutions and the assumed facts to the query, then prints the
// answer in the chosen mode. A refusal is split by kind: an unknown literal is reported with
// suggestions, anything else goes on as it is.
Status cmd_reason_require(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Require& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  auto answer = query::require(vault->loaded, vault->build,
                               {.literal = args.literal, .max_solutions = args.max_solutions, .assume = args.assume});
  if (!answer) {
    // The refusal carries the error and a list of suggestions side by side; the reference lets the
    // last branch move the error out.
    reason::AnalysisError& refused = answer.error();
    if (refused.error.kind() == ErrorKind::NotFound)
      return fail(literal_unknown(mode, refused.error.message(), args.literal, refused.suggestions));
    return fail(std::move(refused.error));
  }
  const query::RequireOutput& out = *answer;
  if (mode == OutputMode::Json) return print_json_result(out);
  write_stdout(table_text(out));
  return {};
}

}  // namespace skav::main
