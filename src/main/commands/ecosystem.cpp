// `ecosystem check`: whether the tools of the Pandoc, mdBook and remark
// adapters are usable, how many of the vault's hooks use each, then the
// mixed-parser check of `build`. Fails only when a configured ecosystem has
// no usable tool.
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
#include "main/commands/commands.hpp"
#include "main/commands/vault_front.hpp"

namespace skav::main {

namespace {

// Where the advice after an ecosystem-free report points.
constexpr std::string_view kEcosystemDocsUrl = "https://skav.dev/docs/hooks/ecosystems";

std::string report_table(const hooks::ecosystem::EcosystemReport& report) {
  Table table({"ECOSYSTEM", "STATUS", "VERSION", "PLUGINS CONFIGURED", "PLUGINS AVAILABLE"});
  for (const auto& e : report.entries) {
    std::string available = "0";
    if (!e.available_plugins.empty())
      available = fmt::format("{} ({})", e.available_plugins.size(), fmt::join(e.available_plugins, ", "));
    table.add_row({e.id, std::string(hooks::ecosystem::to_string(e.status)), e.version.value_or("-"),
                   std::to_string(e.configured), available});
  }
  std::string out = table.render();
  if (report.hooks_configured_total == 0)
    out += fmt::format("\nNo ecosystem hooks configured in this vault.\n"
                       "To enable an ecosystem, add a manifest under .skav/hooks/:\n  {}\n",
                       kEcosystemDocsUrl);
  return out;
}

Status ecosystem_check(const GlobalOptions& cli, OutputMode mode, const cmd::ecosystem::Check& args) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  const auto theme_dir = hooks::theme_hooks_dir(*root, args.theme);
  const std::optional<std::string> theme_path = theme_dir ? std::optional(theme_dir->path) : std::nullopt;
  auto plans = hooks::composition::plan_all_stages(*root, theme_path);
  if (!plans) return fail(plans.error().to_error().context("failed to compose hook pipelines for ecosystem check"));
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
    if (conflicts && !conflicts->empty())
      write_stderr(hooks::composition::render_mixed_parser_warnings(*conflicts) + "\n");
  }

  if (!report.has_unmet_requirements()) return {};
  for (const auto& e : report.entries)
    if (e.configured > 0 && e.status != hooks::ecosystem::EcosystemStatusKind::Detected && e.hint)
      write_stderr(fmt::format("[skav] ecosystem {}: {}\n", e.id, *e.hint));
  return fail(Error::reported(ErrorKind::Failure));
}

}  // namespace

Status cmd_ecosystem(const GlobalOptions& cli, OutputMode mode, const cmd::Ecosystem& args) {
  return std::visit([&](const auto& c) { return ecosystem_check(cli, mode, c); }, args.command);
}

}  // namespace skav::main
