// `skav agent-token`: an agent token derived from a recovery phrase, for
// headless API authentication. It does not scan the vault.
#pragma once

#include <optional>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct AgentToken {
  std::string mnemonic;  // a recovery mnemonic: never log it
};

cli::Command agent_token_command();
mapping::Mapped<AgentToken> agent_token_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_agent_token(const GlobalOptions& cli, OutputMode mode, const cmd::AgentToken& args);

}  // namespace skav::main
