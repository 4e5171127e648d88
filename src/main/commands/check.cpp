/*
 * Defines the `check` command line, turns its matches into a Check and runs it. The run loads the
 * vault, asks the query library for the wanted sections, prints the report as JSON or as tables,
 * runs the theme's post-check hooks and last turns the report's failed flag into the result. That
 * order matters: the findings are written before a hook or the failed flag can end the command, so
 * a failing check still shows what it found.
 */
#include "main/commands/check.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "base/table.hpp"
#include "check/check.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/check.hpp"
#include "types/results.hpp"
#include "vault/lifecycle.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command check_command() {
  Command c("check");
  c.arg(flag("dead_links", "dead-links", "Show only dead links"));
  c.arg(flag("orphans", "orphans", "Show only orphan pages"));
  c.arg(flag("syntax", "syntax", "Show only syntax errors"));
  c.arg(flag("tvl", "tvl",
             "Show only TVL diagnostics (parse errors, duplicate labels, undefined references, "
             "unreachable literals)"));
  c.arg(flag("drift", "drift",
             "Show only drift diagnostics (TVL blocks with changed grounding since last theory "
             "build)"));
  c.arg(option("fail_on", "fail-on", "FAIL_ON", "Exit non-zero if issues at level")
            .value_parser(value_set_parser<FailOnLevel>())
            .default_value("error"));
  c.arg(option("theme", "theme", "THEME", "Theme name for hook discovery (looks in .skav/themes/<name>/hooks/)")
            .default_value("default"));
  c.about("Validate: report dead links, orphans, syntax errors, and TVL diagnostics")
      .after_help(
          "Examples:\n"
          "  skav check                   Full vault health check\n"
          "  skav check --dead-links      Show only broken links\n"
          "  skav check --orphans          Show only unlinked pages");
  return c;
}

// The ids looked up here are the first argument of each flag or option in check_command
// ("dead_links"), not the spelling typed by the user ("dead-links"). Renaming one means changing
// both places.
mapping::Mapped<Check> check_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(dead_links, mapping::required_flag(m, "dead_links"));
  SKAV_MAP_TRY(orphans, mapping::required_flag(m, "orphans"));
  SKAV_MAP_TRY(syntax, mapping::required_flag(m, "syntax"));
  SKAV_MAP_TRY(tvl, mapping::required_flag(m, "tvl"));
  SKAV_MAP_TRY(drift, mapping::required_flag(m, "drift"));
  SKAV_MAP_TRY(fail_on, mapping::required_value<FailOnLevel>(m, "fail_on"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  return Check{.dead_links = dead_links,
               .orphans = orphans,
               .syntax = syntax,
               .tvl = tvl,
               .drift = drift,
               .fail_on = fail_on,
               .theme = std::move(theme)};
}

}  // namespace cmd

namespace {

// Each of these two has a fallback: a level other than Error reads "Warning", and a severity other
// than Warning reads "Info". A new enumerator would take the fallback text until it is given a
// case.
const char* level_text(types::DiagnosticLevel l) { return l == types::DiagnosticLevel::Error ? "Error" : "Warning"; }
const char* severity_text(types::DriftSeverity s) { return s == types::DriftSeverity::Warning ? "Warning" : "Info"; }

// Appends to `out` rather than printing, and leaves it untouched for an empty list, so no title
// stands over an empty table.
void diagnostics_table(std::string& out, const char* title, const std::vector<types::Diagnostic>& list) {
  if (list.empty()) return;
  Table t({"Level", "File", "Line", "Column", "Message"});
  for (const auto& d : list)
    t.add_row({level_text(d.level), shown(d.file), std::to_string(d.line), std::to_string(d.column), shown(d.message)});
  out += std::string(title) + "\n" + t.render() + "\n";
}

}  // namespace

Status cmd_check(const GlobalOptions& cli, OutputMode mode, const cmd::Check& args) {
  // A named local, so it lives until the function returns and spans the load, the query and the
  // hooks.
  const check::OnceWarnings once;
  vault::OpenOptions open = open_options(cli, check::record_parts(cli.dir));
  open.figures = false;     // none of them is reported
  open.page_names = false;  // the graph's own names serve
  open.keep_spent = true;
  auto loaded = vault::load(open);
  if (!loaded) return fail(std::move(loaded.error()));
  // `loaded` is moved from here; the query and the hooks below must go through `v`.
  const LoadedVault& v = kept_to_exit(std::move(*loaded));
  // Section flags narrow the run. With none given, all five sections are on; with `--orphans`
  // alone, `all` is false and only orphans are asked for. --fail-on and --theme play no part in
  // this choice.
  const bool all = !(args.dead_links || args.orphans || args.syntax || args.tvl || args.drift);
  auto checked =
      query::check(v, {.sections = {.dead_links = all || args.dead_links,
                                    .orphans = all || args.orphans,
                                    .syntax = all || args.syntax,
                                    .tvl = all || args.tvl,
                                    .drift = all || args.drift},
                       .fail_on = args.fail_on == FailOnLevel::Warning ? check::FailOn::Warning : check::FailOn::Error,
                       .rule_findings = !cli.no_cache});
  if (!checked) return fail(std::move(checked.error()));
  const query::CheckReport& r = *checked;
  const check::Summary& s = r.summary;

  // JSON prints the report as one value. If it cannot be written as JSON, the command ends here
  // and the hooks do not run.
  if (mode == OutputMode::Json) {
    if (Status p = print_json_result(r); !p) return p;
  } else {
    // The tables are gathered in one string and written once at the end. A section with no rows
    // adds neither title nor table.
    std::string out;
    if (!r.dead_links.empty()) {
      Table t({"Source", "Line", "Dead Target"});
      for (const auto& d : r.dead_links) t.add_row({shown(d.source), std::to_string(d.line), shown(d.target)});
      out += "Dead Links:\n" + t.render() + "\n";
    }
    if (!r.orphans.empty()) {
      Table t({"Orphan Page", "Forward Links"});
      for (const auto& o : r.orphans) t.add_row({shown(o.page), std::to_string(o.forward_links)});
      out += "Orphan Pages:\n" + t.render() + "\n";
    }
    diagnostics_table(out, "Syntax Diagnostics:", r.syntax_errors);
    diagnostics_table(out, "TVL Diagnostics:", r.tvl_diagnostics);
    if (!r.drift_diagnostics.empty()) {
      Table t({"Severity", "File", "TVL Line", "Message"});
      for (const auto& d : r.drift_diagnostics)
        t.add_row({severity_text(d.severity), shown(d.file), std::to_string(d.tvl_line), shown(d.message)});
      out += "Drift Diagnostics:\n" + t.render() + "\n";
    }
    // Missing places have no flag of their own and no entry in the sections above; they are shown
    // whenever the report holds some.
    if (!r.missing_places.empty()) {
      Table t({"Source", "Line", "Page", "Missing Place"});
      for (const auto& d : r.missing_places)
        t.add_row({shown(d.source), std::to_string(d.line), shown(d.target), shown(d.place)});
      out += "Missing Places:\n" + t.render() + "\n";
    }
    // Unlike the tables above, the summary is printed even when there is nothing to report, so
    // zero counts show up as rows.
    Table t({"Summary", "Count"});
    t.add_row({"Dead links", std::to_string(s.dead_links)});
    t.add_row({"Orphan pages", std::to_string(s.orphans)});
    t.add_row({"Syntax errors", std::to_string(s.syntax_errors)});
    t.add_row({"TVL errors", std::to_string(s.tvl_errors)});
    t.add_row({"Total TVL blocks", std::to_string(s.total_tvl_blocks)});
    t.add_row({"Drifted blocks (warning)", std::to_string(s.drifted_blocks_warning)});
    t.add_row({"Drifted blocks (info)", std::to_string(s.drifted_blocks_info)});
    t.add_row({"Explicitly grounded facts", std::to_string(s.explicitly_grounded_facts)});
    t.add_row({"Broken groundings", std::to_string(s.broken_groundings)});
    t.add_row({"Missing places", std::to_string(s.missing_places)});
    out += "Summary:\n" + t.render() + "\n";
    // `clean` and `failed` are separate answers of the report: this line rests on the first, the
    // exit status on the second.
    if (r.clean) out += "No issues found.\n";
    write_stdout(out);
  }

  // Runs in both output modes and also when the check has failed. A hook error returns first and
  // so takes the place of the failure below.
  if (Status hooks = vault::run_post_check_hooks(v, args.theme, cli.verbose > 0); !hooks) return hooks;

  // The findings are already on standard output, so this error carries only its kind and no
  // message of its own.
  if (r.failed) return fail(Error::reported(ErrorKind::Failure));
  return {};
}

}  // namespace skav::main
