// The fronts of `hook dry-run` and `hook coverage`.
#pragma once

#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/commands/hook.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

Status cmd_hook_dry_run(const GlobalOptions& cli, const cmd::hook::DryRun& args);
Status cmd_hook_coverage(const GlobalOptions& cli, OutputMode mode, const cmd::hook::Coverage& args);

}  // namespace skav::main
