// `agent run`: an agent hook over the vault or some of its pages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

namespace agent {
struct Run {
  std::string name;
  std::string theme;
  std::vector<std::string> target_pages;  // empty: the whole vault
  std::uint32_t budget = 0;               // 0: no limit
  std::vector<std::string> extra;
  bool operator==(const Run&) const = default;
};
}  // namespace agent

using AgentCommands = std::variant<agent::Run>;

struct Agent {
  AgentCommands command;
};

cli::Command agent_command();
mapping::Mapped<Agent> agent_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_agent(const GlobalOptions& cli, OutputMode mode, const cmd::Agent& args);

}  // namespace skav::main
