// `skav delegate`: a delegate JWT for MCP access, signed with the identity key
// or one derived from a recovery phrase.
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

struct Delegate {
  std::optional<std::string> tools;
  std::optional<std::string> scope;
  std::optional<std::string> expiry;
  std::optional<std::string> mnemonic;
  bool save_key = false;
};

cli::Command delegate_command();
mapping::Mapped<Delegate> delegate_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

// JSON with --json only: piped, the bare token stays what scripts read.
Status cmd_delegate(const GlobalOptions& cli, OutputMode mode, const cmd::Delegate& args);

}  // namespace skav::main
