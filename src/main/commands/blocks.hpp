// `blocks PAGE` lists a page's Merkle blocks; `blocks --resolve HASH` finds
// where a block's content lives.
#pragma once

#include <cstdint>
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

struct Blocks {
  std::optional<std::string> page;
  BlockTypeFilter block_type = BlockTypeFilter::All;
  std::optional<std::string> resolve;
};

cli::Command blocks_command();
mapping::Mapped<Blocks> blocks_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_blocks(const GlobalOptions& cli, OutputMode mode, const cmd::Blocks& args);

}  // namespace skav::main
