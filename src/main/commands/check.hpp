// `check`: dead links, orphans, scanner diagnostics, rule diagnostics and
// rule-block drift, with a summary; exit status 1 when findings at or above
// --fail-on exist.
#pragma once

#include <cstdint>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct Check {
  bool dead_links = false;
  bool orphans = false;
  bool syntax = false;
  bool tvl = false;
  bool drift = false;
  FailOnLevel fail_on = FailOnLevel::Error;
  std::string theme;
};

cli::Command check_command();
mapping::Mapped<Check> check_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_check(const GlobalOptions& cli, OutputMode mode, const cmd::Check& args);

}  // namespace skav::main
