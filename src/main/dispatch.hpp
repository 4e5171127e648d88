// Runs the parsed command line's row of the command table.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "main/cli/cli.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

Status dispatch(const Cli& cli, OutputMode mode);

}  // namespace skav::main
