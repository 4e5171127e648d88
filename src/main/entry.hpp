// The program entry: parse, decide the output mode, dispatch, report.
#pragma once

#include "main/cli/value_sets.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

// Runs the whole program and returns the process exit status.
int run(int argc, char** argv);

// --json wins; else --format; `auto` means a table on a terminal, JSON otherwise.
OutputMode decide_output_mode(bool json, OutputFormat format, bool stdout_is_terminal);

}  // namespace skav::main
