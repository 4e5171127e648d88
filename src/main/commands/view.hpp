// `view [PAGE]`: the two-pane terminal viewer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct View {
  // Unset means the page picker opens instead.
  std::optional<std::string> page;
  // The 1 to 20 range is enforced by view_command's parser, not by this type; its default is
  // repeated there and must match.
  std::uint8_t context_lines = 5;
  std::uint8_t main_width = 58;
};

cli::Command view_command();
mapping::Mapped<View> view_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_view(const GlobalOptions& cli, OutputMode mode, const cmd::View& args);

}  // namespace skav::main
