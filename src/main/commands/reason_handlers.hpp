// The handlers of the `reason` subcommands. `cmd_reason` picks one by the
// subcommand; each loads the vault, builds its theory and prints its answer.
#pragma once

#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/commands/reason.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

Status cmd_reason_status(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Status& args);
Status cmd_reason_export(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Export& args);
Status cmd_reason_explain(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Explain& args);
Status cmd_reason_provenance(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Provenance& args);
Status cmd_reason_conflicts(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Conflicts& args);
Status cmd_reason_require(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Require& args);
Status cmd_reason_what_if(const GlobalOptions& cli, OutputMode mode, const cmd::reason::WhatIf& args);
Status cmd_reason_why_not(const GlobalOptions& cli, OutputMode mode, const cmd::reason::WhyNot& args);

}  // namespace skav::main
