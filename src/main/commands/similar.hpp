// `similar QUERY`: pages whose names are close to the query by signature.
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

struct Similar {
  std::string query;
  std::uint32_t threshold = 12;
  std::uint64_t limit = 10;
};

cli::Command similar_command();
mapping::Mapped<Similar> similar_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_similar(const GlobalOptions& cli, OutputMode mode, const cmd::Similar& args);

}  // namespace skav::main
