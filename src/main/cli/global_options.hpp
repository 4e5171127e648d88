// The nine global options of the command line: what every command front
// reads besides its own subcommand record. Kept apart from the parsed
// command line so that a front's header need not know every subcommand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "main/cli/value_sets.hpp"

namespace skav::main {

struct GlobalOptions {
  std::string dir;
  // --dir or SKAV_DIR named the vault; without either the program looks
  // for the vault the working folder is in.
  bool dir_given = false;
  OutputFormat format = OutputFormat::Auto;
  bool json = false;
  bool no_cache = false;
  bool no_color = false;
  bool quiet = false;
  std::uint8_t verbose = 0;
  bool no_input = false;
  std::optional<std::string> at;
};

}  // namespace skav::main
