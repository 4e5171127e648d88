// `path FROM TO`: the shortest chain of links from one page to another.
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

struct Path {
  std::string from;
  std::string to;
  std::uint64_t max_depth = 10;
};

cli::Command path_command();
mapping::Mapped<Path> path_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_path(const GlobalOptions& cli, OutputMode mode, const cmd::Path& args);

}  // namespace skav::main
