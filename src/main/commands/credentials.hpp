// The key and token commands: `invite`, `agent-token`, `derive-ssh-key`
// and `delegate`, thin fronts over the user library. None scans the vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/report.hpp"

namespace skav::main {

namespace cmd {

struct Invite {
  std::string as_user;
  std::string role;
  std::optional<std::string> pages;
  std::optional<std::string> expires;
  std::uint16_t port = 3000;
  std::string host;
};

struct AgentToken {
  std::string mnemonic;  // a recovery mnemonic: never log it
};

struct DeriveSshKey {
  std::string mnemonic;  // a recovery mnemonic: never log it
  std::optional<std::string> out;
  bool mnemonic_from_env = false;  // taken from SKAV_SERVER_KEY_SEED
};

struct Delegate {
  std::optional<std::string> tools;
  std::optional<std::string> scope;
  std::optional<std::string> expiry;
  std::optional<std::string> mnemonic;
  bool save_key = false;
};

cli::Command invite_command();
mapping::Mapped<Invite> invite_from_matches(const cli::ArgMatches& m);
cli::Command agent_token_command();
mapping::Mapped<AgentToken> agent_token_from_matches(const cli::ArgMatches& m);
cli::Command derive_ssh_key_command();
mapping::Mapped<DeriveSshKey> derive_ssh_key_from_matches(const cli::ArgMatches& m);
cli::Command delegate_command();
mapping::Mapped<Delegate> delegate_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_invite(const GlobalOptions& cli, OutputMode mode, const cmd::Invite& args);
Status cmd_agent_token(const GlobalOptions& cli, OutputMode mode, const cmd::AgentToken& args);
Status cmd_derive_ssh_key(const GlobalOptions& cli, OutputMode mode, const cmd::DeriveSshKey& args);
// JSON with --json only: piped, the bare token stays what scripts read.
Status cmd_delegate(const GlobalOptions& cli, OutputMode mode, const cmd::Delegate& args);

}  // namespace skav::main
