// `stats`: link-graph figures, the recorded vault hash, rule-block
// grounding counts, the size of the graph export and a history summary.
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

struct Stats {
  std::uint64_t top = 10;
};

cli::Command stats_command();
mapping::Mapped<Stats> stats_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_stats(const GlobalOptions& cli, OutputMode mode, const cmd::Stats& args);

}  // namespace skav::main
