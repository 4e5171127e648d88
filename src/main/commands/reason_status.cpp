// `reason status`: the size of the vault theory, its conclusions (filtered),
// the unresolved conflicts and the diagnostics.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/table.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "query/reason.hpp"

namespace skav::main {

namespace {

// Turns the proof sources into labels and joins them with commas, so that a conclusion with
// several sources still fills a single table cell.
std::string sources_cell(const std::vector<reason::ProofSource>& sources) {
  return fmt::format("{}", fmt::join(query::proof_source_label(sources), ", "));
}

// Lays out the report from top to bottom: theory counts, the conclusions that passed the filters,
// the totals, and the diagnostics if there are any.
std::string table_text(const reason::ReasoningStatus& r) {
  const reason::StatusTheoryCounts& t = r.theory;
  const reason::StatusSummary& s = r.summary;
  std::string out = fmt::format("Theory: {} facts, {} rules, {} defeaters, {} superiority relations from {} files\n\n",
                                t.facts, t.rules, t.defeaters, t.superiority_relations, t.source_files);
  // An empty list gets a sentence instead of a table with headings and no rows. The totals further
  // down are still printed.
  if (r.conclusions.empty()) {
    out += "No conclusions match the given filters.\n";
  } else {
    Table table({"Tag", "Literal", "Sources"});
    for (const auto& c : r.conclusions)
      table.add_row({std::string(query::conclusion_code(c.conclusion_type)), shown(c.literal),
                     shown(sources_cell(c.proof_sources))});
    out += table.render();
  }
  // Capital D stands for definite and small d for defeasible conclusions, with + for provable and
  // - for not provable. The numbers are read from the summary and not counted from the rows above.
  out += fmt::format("\nConclusions: {} +D, {} -D, {} +d, {} -d ({} total)\n", s.definitely_provable,
                     s.definitely_not_provable, s.defeasibly_provable, s.defeasibly_not_provable, s.total);
  if (s.unresolved_conflicts) out += fmt::format("Unresolved conflicts: {}\n", s.unresolved_conflicts);
  // One nonzero count is enough to print both, so no errors and two warnings reads "Diagnostics: 0
  // errors, 2 warnings".
  if (s.diagnostic_errors || s.diagnostic_warnings)
    out += fmt::format("Diagnostics: {} errors, {} warnings\n", s.diagnostic_errors, s.diagnostic_warnings);
  // Each diagnostic gets its own line with file and line number. Any level other than Error is
  // labelled WARN.
  if (!r.diagnostics.empty()) {
    out += "\nDiagnostics:\n";
    for (const auto& d : r.diagnostics)
      out += fmt::format("  [{}] {}:{}: {}\n", d.level == types::DiagnosticLevel::Error ? "ERROR" : "WARN",
                         shown(d.file), d.line, shown(d.message));
  }
  return out;
}

}  // namespace

// Loads the vault and calls vault_status itself instead of going through load_and_reason, because
// it passes the filters along and needs the cache counters and from_cache for the verbose output.
Status cmd_reason_status(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Status& args) {
  auto loaded = vault::load(open_options(cli));
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& v = *loaded;
  // If the check refuses the vault, its status is returned as it stands, before any reasoning.
  // `reason export` differs here: it answers a vault without TVL blocks with an empty export and
  // success.
  if (Status s = require_tvl_blocks(v); !s) return s;
  // The query option says use_cache while the command line says no_cache, hence the negation. The
  // second group holds the filters for the conclusions.
  auto status = query::vault_status(v, {.use_cache = !cli.no_cache, .verbose = cli.verbose > 0, .log = stderr_log()},
                                    {.positive = args.positive,
                                     .negative = args.negative,
                                     .definite = args.definite,
                                     .defeasible = args.defeasible,
                                     .literal = args.literal});
  if (!status) return fail(std::move(status.error()));
  // The counters go to standard error, so standard output holds nothing but the report and JSON
  // stays parseable. The last two values are opposites: a theory from the cache prints true for
  // the hit and false for the miss.
  if (cli.verbose > 0)
    write_stderr(
        fmt::format("tier1_hits: {}\ntier1_misses: {}\ntier2_hits: {}\ntier2_misses: {}\n"
                    "theory_cache_hit: {}\ntheory_cache_miss: {}\n",
                    v.counters.tier1_hits, v.counters.tier1_misses, v.counters.tier2_hits, v.counters.tier2_misses,
                    status->from_cache, !status->from_cache));

  // Refers into status, which has to stay alive until the parse error check at the end.
  const query::StatusReport& r = status->report;
  if (mode == OutputMode::Json) {
    if (auto st = print_json_result(r); !st) return st;
  } else {
    write_stdout(table_text(r));
  }
  // A parse error anywhere (which every block failing implies) makes the
  // status 2, after the report.
  if (r.parse_errors > 0) return fail(Error::reported(ErrorKind::Invalid));
  return {};
}

}  // namespace skav::main
