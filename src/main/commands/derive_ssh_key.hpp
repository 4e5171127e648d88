// `skav derive-ssh-key`: the SSH key of a recovery phrase, printed or
// written to a file.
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

struct DeriveSshKey {
  std::string mnemonic;  // a recovery mnemonic: never log it
  std::optional<std::string> out;
  bool mnemonic_from_env = false;  // taken from SKAV_SERVER_KEY_SEED
};

cli::Command derive_ssh_key_command();
mapping::Mapped<DeriveSshKey> derive_ssh_key_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_derive_ssh_key(const GlobalOptions& cli, OutputMode mode, const cmd::DeriveSshKey& args);

}  // namespace skav::main
