// `skav hook dry-run` and `skav hook coverage`: which pages the render
// hooks would run on. Neither starts a hook nor writes a file.
#include "main/commands/hook_plan.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/output.hpp"
#include "hooks/coverage.hpp"
#include "main/commands/common.hpp"
#include "vault/vault.hpp"

namespace skav::main {

Status cmd_hook_dry_run(const GlobalOptions& cli, const cmd::hook::DryRun& args) {
  // The spec is checked before the vault is looked for.
  if (auto spec = hooks::parse_hook_spec(args.spec); !spec) return tl::unexpected(std::move(spec.error()));
  auto root = vault::resolve_vault_root(cli.dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  auto result = hooks::dry_run({.vault_root = *root, .spec = args.spec, .theme = args.theme, .limit = args.limit});
  if (!result) return tl::unexpected(std::move(result.error()));
  std::string out;
  for (const std::string& path : result->shown) out += shown(path) + "\n";
  write_stdout(out);
  if (auto note = result->truncation_note()) write_stderr(*note + "\n");
  if (result->total == 0) return tl::unexpected(Error::reported(ErrorKind::Failure));
  return {};
}

Status cmd_hook_coverage(const GlobalOptions& cli, OutputMode mode, const cmd::hook::Coverage& args) {
  auto root = vault::resolve_vault_root(cli.dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  std::optional<config::HookStage> stage;
  if (args.stage) stage = static_cast<config::HookStage>(static_cast<int>(*args.stage));
  auto report = hooks::coverage({.vault_root = *root, .theme = args.theme, .stage = stage});
  if (!report) return tl::unexpected(std::move(report.error()));
  if (mode == OutputMode::Json) return print_json_result(*report);
  write_stdout(hooks::render_coverage_table(*report));
  return {};
}

}  // namespace skav::main
