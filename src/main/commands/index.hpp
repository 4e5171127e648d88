// `index`: re-index the vault through the vault service (index cache,
// history snapshot and historical index, search index, post-index point)
// and print its summary.
#pragma once

#include <cstdint>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/scan_args.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct Index {
  ScanArgs scan;
};

cli::Command index_command();
mapping::Mapped<Index> index_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_index(const GlobalOptions& cli, OutputMode mode, const cmd::Index& args);

}  // namespace skav::main
