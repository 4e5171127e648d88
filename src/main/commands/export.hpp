// `export`: the whole link graph as nodes and de-duplicated edges.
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

struct Export {};

cli::Command export_command();
mapping::Mapped<Export> export_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_export(const GlobalOptions& cli, OutputMode mode, const cmd::Export& args);

}  // namespace skav::main
