// `completions SHELL`: the command tree as a shell's completion script.
#pragma once

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct Completions {
  Shell shell = Shell::Bash;
};

cli::Command completions_command();
mapping::Mapped<Completions> completions_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_completions(const GlobalOptions& cli, OutputMode mode, const cmd::Completions& args);

}  // namespace skav::main
