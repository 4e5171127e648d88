// The process's arguments as the entry received them, for the few verbs
// that read them beside the parsed command line.
#pragma once

#include <string>
#include <vector>

namespace skav::main {

void remember_process_arguments(std::vector<std::string> args);
// The program name first; empty before the entry has run.
const std::vector<std::string>& process_arguments();

}  // namespace skav::main
