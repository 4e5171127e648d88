// `diff`: what changed in the link graph between two states of the vault.
#pragma once

#include <optional>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct Diff {
  std::optional<std::string> from;
  std::optional<std::string> since;
  std::optional<ChangeCategory> filter;
};

cli::Command diff_command();
mapping::Mapped<Diff> diff_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_diff(const GlobalOptions& cli, OutputMode mode, const cmd::Diff& args);

}  // namespace skav::main
