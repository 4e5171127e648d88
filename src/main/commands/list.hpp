// `list`: every page with its path, from a walk of its own (no index cache,
// no graph); with `--at`, the pages of that snapshot.
#pragma once

#include <cstdint>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct List {};

cli::Command list_command();
mapping::Mapped<List> list_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_list(const GlobalOptions& cli, OutputMode mode, const cmd::List& args);

}  // namespace skav::main
