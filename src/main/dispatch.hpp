// Runs the parsed command line's row of the command table.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "main/cli/cli.hpp"
#include "main/report.hpp"

namespace skav::main {

Status dispatch(const Cli& cli, OutputMode mode);

// The subcommand's name as typed, for messages.
const char* command_name(const Commands& command);

// A command (or verb, "cap pair") whose handler is not built yet says so
// and fails.
Status command_not_available(std::string_view name);

}  // namespace skav::main
