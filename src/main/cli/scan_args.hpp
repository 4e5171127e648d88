// The scan options shared by the subcommands that walk the vault (index,
// search, serve, build, watch): extra exclusion patterns and the switch that
// lets dot-directories in. Flattened into each of those subcommands.
#pragma once

#include <string>
#include <vector>

#include "base/cli/command.hpp"
#include "main/cli/mapping.hpp"

namespace skav::main::cmd {

struct ScanArgs {
  std::vector<std::string> exclude;
  bool include_hidden = false;
};

// Appends --exclude and --include-hidden (in that order) to `cmd`.
cli::Command& augment_scan_args(cli::Command& cmd);

// Reads the two options from the matches of the subcommand that flattens them.
mapping::Mapped<ScanArgs> scan_args_from_matches(const cli::ArgMatches& m);

}  // namespace skav::main::cmd
