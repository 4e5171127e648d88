// One arm per subcommand, in help order.
#pragma once

#include "base/error.hpp"
#include "main/cli/cli.hpp"
#include "main/report.hpp"

namespace skav::main {

Status dispatch(const Cli& cli, OutputMode mode);

// The subcommand's name as typed, for messages.
const char* command_name(const Commands& command);

}  // namespace skav::main
