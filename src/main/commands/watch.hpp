// `watch`: re-indexes the vault as its files change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/scan_args.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct Watch {
  std::uint64_t debounce = 150;  // milliseconds, 10..=5000
  std::optional<std::string> exec;
  ScanArgs scan;
};

cli::Command watch_command();
mapping::Mapped<Watch> watch_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_watch(const GlobalOptions& cli, OutputMode mode, const cmd::Watch& args);

}  // namespace skav::main
