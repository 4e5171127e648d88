// `ecosystem check`: whether the tools of the Pandoc, mdBook and remark
// adapters are usable, how many of the vault's hooks use each, then the
// mixed-parser check of `build`. Fails only when a configured ecosystem has
// no usable tool.
#include "main/commands/ecosystem.hpp"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/output.hpp"
#include "base/table.hpp"
#include "hooks/audit.hpp"
#include "hooks/composition.hpp"
#include "hooks/ecosystem/ecosystem.hpp"
#include "hooks/mixed_parser.hpp"
#include "main/cli/group_builders.hpp"
#include "main/commands/vault_front.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

// The leaf is completed before it is moved into the group, as check must not be used after that.
cli::Command ecosystem_command() {
  Command check = leaf("check",
                       "Probe every registered ecosystem's runtime and report per-ecosystem "
                       "detection + version + configured-hook count + reachable plugins");
  check
      .long_about(
          "Probe every registered ecosystem's runtime and report per-ecosystem detection + "
          "version + configured-hook count + reachable plugins.\n"
          "\n"
          "Exit 0 when every *configured* ecosystem is available; non-zero only when the "
          "vault's hooks reference an ecosystem whose runtime is missing or below the minimum "
          "version. The zero-configured state always exits 0.")
      .arg(theme_option("Theme name (looks in `.skav/themes/<name>/hooks/`)"))
      // Shares id and long name with the global --json; under this subcommand
      // the word names this flag.
      .arg(flag("json", "json",
                "Emit machine-readable JSON instead of the table. Equivalent to the global "
                "`--json` flag; kept here so the per-command help is self-documenting"));

  Command c = group("ecosystem",
                    "Plugin-ecosystem introspection (Pandoc filters, mdBook preprocessors, remark "
                    "plugins)");
  c.after_help(
       "Examples:\n"
       "  skav ecosystem check               Report runtimes + configured hooks\n"
       "  skav ecosystem check --json        Machine-readable report for CI pre-flight")
      .subcommand(std::move(check));
  return c;
}

namespace {

// The subcommand's own json flag is kept apart from the output mode; the code that runs the check
// takes either one as a request for JSON.
Mapped<ecosystem::Check> ecosystem_check(const ArgMatches& m) {
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  SKAV_MAP_TRY(json, mapping::required_flag(m, "json"));
  return ecosystem::Check{.theme = std::move(theme), .json = json};
}

}  // namespace

// A name other than "check" ends as a mapping error. A new subcommand needs a branch here as well
// as an alternative in EcosystemCommands.
mapping::Mapped<Ecosystem> ecosystem_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  if (chosen.name == "check") return into<Ecosystem>(ecosystem_check(chosen.matches));
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

}  // namespace cmd

namespace {

// Where the advice after an ecosystem-free report points.
constexpr std::string_view kEcosystemDocsUrl = "https://skav.dev/docs/hooks/ecosystems";

std::string report_table(const hooks::ecosystem::EcosystemReport& report) {
  Table table({"ECOSYSTEM", "STATUS", "VERSION", "PLUGINS CONFIGURED", "PLUGINS AVAILABLE"});
  for (const auto& e : report.entries) {
    // Two plugins a and b show as "2 (a, b)", while none shows as a plain "0" without empty
    // brackets.
    std::string available = "0";
    if (!e.available_plugins.empty())
      available = fmt::format("{} ({})", e.available_plugins.size(), fmt::join(e.available_plugins, ", "));
    table.add_row({e.id, std::string(hooks::ecosystem::to_string(e.status)), e.version.value_or("-"),
                   std::to_string(e.configured), available});
  }
  std::string out = table.render();
  // The total counts configured hooks, not usable tools, so the advice appears even when every
  // runtime is installed.
  if (report.hooks_configured_total == 0)
    out += fmt::format(
        "\nNo ecosystem hooks configured in this vault.\n"
        "To enable an ecosystem, add a manifest under .skav/hooks/:\n  {}\n",
        kEcosystemDocsUrl);
  return out;
}

// Plans the hooks, checks the ecosystems against that plan, prints the report, adds the parser
// warnings and decides the status last. Because the report comes out before the status is decided,
// a run that fails on a missing tool still shows it in full.
Status ecosystem_check(const GlobalOptions& cli, OutputMode mode, const cmd::ecosystem::Check& args) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  const auto theme_dir = hooks::theme_hooks_dir(*root, args.theme);
  // When theme_hooks_dir finds nothing, planning still goes ahead with an empty theme path, so a
  // theme without hooks is no error here.
  const std::optional<std::string> theme_path = theme_dir ? std::optional(theme_dir->path) : std::nullopt;
  auto plans = hooks::composition::plan_all_stages(*root, theme_path);
  if (!plans) return fail(plans.error().to_error().context("failed to compose hook pipelines for ecosystem check"));
  // The hooks of the stages are joined into one list in plan order, duplicates kept, because
  // check_all takes hooks rather than stages.
  std::vector<hooks::composition::PlannedHook> planned;
  for (const auto& plan : *plans) planned.insert(planned.end(), plan.hooks.begin(), plan.hooks.end());

  const auto report = hooks::ecosystem::check_all(*root, planned);
  if (args.json || mode == OutputMode::Json) {
    auto text = json::to_pretty(report);
    if (!text) return fail(text.error().message());
    write_stdout(*text + "\n");
  } else {
    write_stdout(report_table(report));
  }

  // A vault that cannot be scanned counts as one without pages, and a
  // failed check as one without conflicts: neither changes the status.
  auto files = scan_vault(*root, scan_options(cli));
  if (files) {
    auto conflicts = hooks::composition::mixed_parser_conflicts(*root, theme_path, *files, stderr_log());
    // Warnings go to stderr, so JSON on stdout can still be parsed.
    if (conflicts && !conflicts->empty())
      write_stderr(hooks::composition::render_mixed_parser_warnings(*conflicts) + "\n");
  }

  if (!report.has_unmet_requirements()) return {};
  // A hint is printed for an ecosystem that some hook uses and that is not Detected. One with a
  // configured count of 0 is passed over, since this vault does not need it.
  for (const auto& e : report.entries)
    if (e.configured > 0 && e.status != hooks::ecosystem::EcosystemStatusKind::Detected && e.hint)
      write_stderr(fmt::format("[skav] ecosystem {}: {}\n", e.id, *e.hint));
  // The report and the hints have already told the user what is missing, so the error is marked as
  // reported and carries just the failure kind.
  return fail(Error::reported(ErrorKind::Failure));
}

}  // namespace

// The variant has a single alternative. A second one would need its own ecosystem_check overload,
// or this lambda would no longer compile.
Status cmd_ecosystem(const GlobalOptions& cli, OutputMode mode, const cmd::Ecosystem& args) {
  return std::visit([&](const auto& c) { return ecosystem_check(cli, mode, c); }, args.command);
}

}  // namespace skav::main
