// The program entry: parse, decide the output mode, dispatch, report.
#pragma once

namespace skav::main {

// Runs the whole program and returns the process exit status.
int run(int argc, char** argv);

}  // namespace skav::main
