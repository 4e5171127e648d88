// The key and token commands: `invite`, `agent-token`, `derive-ssh-key`
// and `delegate`, thin fronts over the user library. None scans the vault.
#pragma once

#include "base/error.hpp"
#include "main/cli/commands_misc.hpp"
#include "main/cli/commands_reports.hpp"
#include "main/cli/global_options.hpp"
#include "main/report.hpp"

namespace skav::main {

Status cmd_invite(const GlobalOptions& cli, OutputMode mode, const cmd::Invite& args);
Status cmd_agent_token(const GlobalOptions& cli, OutputMode mode, const cmd::AgentToken& args);
Status cmd_derive_ssh_key(const GlobalOptions& cli, OutputMode mode, const cmd::DeriveSshKey& args);
// JSON with --json only: piped, the bare token stays what scripts read.
Status cmd_delegate(const GlobalOptions& cli, OutputMode mode, const cmd::Delegate& args);

}  // namespace skav::main
