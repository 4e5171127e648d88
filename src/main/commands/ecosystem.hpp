// `ecosystem check`: the ecosystem hooks against the pages' parsers.
#pragma once

#include <string>
#include <variant>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

namespace ecosystem {
struct Check {
  std::string theme;
  bool json = false;
  bool operator==(const Check&) const = default;
};
}  // namespace ecosystem

using EcosystemCommands = std::variant<ecosystem::Check>;

struct Ecosystem {
  EcosystemCommands command;
};

cli::Command ecosystem_command();
mapping::Mapped<Ecosystem> ecosystem_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_ecosystem(const GlobalOptions& cli, OutputMode mode, const cmd::Ecosystem& args);

}  // namespace skav::main
