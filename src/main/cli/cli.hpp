// The root of the command line: the record a parsed command line becomes
// (the global options and the subcommand's record). Only the entry and the
// dispatch see it; a command front sees the global options and its own
// record.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/cli/command.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"
#include "main/command_table.hpp"

namespace skav::main {

// The parsed command line: the nine global options and the subcommand.
struct Cli : GlobalOptions {
  Commands command;

  // The whole command tree, built anew on every call. (Not named `command`:
  // that name is the subcommand field above.)
  static cli::Command root_command();

  // Reads the root's matches into a record; the first missing field or a
  // bad subcommand ends the mapping.
  static mapping::Mapped<Cli> from_arg_matches(const cli::ArgMatches& m);

  // The same as parse without exiting: parser errors as the parser gives
  // them, mapping errors formatted against the root.
  static tl::expected<Cli, cli::Error> try_parse(const std::vector<std::string>& args);

  // Formats an error raised outside the parser (in the record mapping) so
  // it prints exactly like a parser error.
  static cli::Error format_error(const cli::Error& mapping_error);
};

// Selects the subcommand the root's matches carry and maps its record.
mapping::Mapped<Commands> commands_from_matches(const cli::ArgMatches& root);

}  // namespace skav::main
