// `man`: the command tree as a roff page.
#pragma once

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct Man {};

cli::Command man_command();
mapping::Mapped<Man> man_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_man(const GlobalOptions& cli, OutputMode mode, const cmd::Man& args);

}  // namespace skav::main
