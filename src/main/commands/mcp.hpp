// `mcp`: the MCP server over stdio or HTTP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

// The settings of one `mcp` run, filled by mcp_from_matches.
struct Mcp {
  McpTransport transport = McpTransport::Stdio;
  std::string host;
  std::uint16_t port = 3100;
  // Lets a non-loopback host through and also turns the HTTP bearer check off, even when issuers
  // are known.
  bool insecure = false;
  // Raw `id:pubkey` values, split at the first colon; one without a colon is skipped with a
  // warning.
  std::vector<std::string> allowed_issuer;
  std::optional<std::string> cors_origin;
};

cli::Command mcp_command();
mapping::Mapped<Mcp> mcp_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_mcp(const GlobalOptions& cli, OutputMode mode, const cmd::Mcp& args);

}  // namespace skav::main
