// The fronts that run hooks: `hook list`, `hook run`, `hook capabilities`
// and `agent run`. They map arguments onto the hooks services and print;
// a hook's own failure status becomes the command's exit status.
#pragma once

#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/commands/agent.hpp"
#include "main/commands/hook.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

Status cmd_hook_list(const GlobalOptions& cli, OutputMode mode, const cmd::hook::List& args);
Status cmd_hook_run(const GlobalOptions& cli, OutputMode mode, const cmd::hook::Run& args);
Status cmd_hook_capabilities(const GlobalOptions& cli, OutputMode mode, const cmd::hook::Capabilities& args);
Status cmd_agent_run(const GlobalOptions& cli, OutputMode mode, const cmd::agent::Run& args);

}  // namespace skav::main
