// `skav invite`: an invitation token for a new collaborator, a thin front over
// the user library's invitations. It does not scan the vault.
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

struct Invite {
  std::string as_user;
  std::string role;
  std::optional<std::string> pages;
  std::optional<std::string> expires;
  std::uint16_t port = 3000;
  std::string host;
};

cli::Command invite_command();
mapping::Mapped<Invite> invite_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_invite(const GlobalOptions& cli, OutputMode mode, const cmd::Invite& args);

}  // namespace skav::main
