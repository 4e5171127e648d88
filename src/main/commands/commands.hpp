// The handlers of the commands whose definitions live in main/cli (the
// reports declare theirs in main/commands/<name>.hpp). Each takes the
// global options (output mode already decided) and its own arguments,
// prints its result, and returns success or an error value.
#pragma once

#include "base/error.hpp"
#include "main/cli/commands_groups.hpp"
#include "main/cli/global_options.hpp"
#include "main/report.hpp"

namespace skav::main {

Status cmd_hook(const GlobalOptions& cli, OutputMode mode, const cmd::Hook& args);
Status cmd_ecosystem(const GlobalOptions& cli, OutputMode mode, const cmd::Ecosystem& args);
Status cmd_theme(const GlobalOptions& cli, OutputMode mode, const cmd::Theme& args);
// Need no vault: ast reads only the output mode and its file paths.
Status cmd_ast(const GlobalOptions& cli, OutputMode mode, const cmd::Ast& args);

}  // namespace skav::main
