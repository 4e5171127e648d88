// `serve`: the local web server over the vault.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/scan_args.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

// Whole seconds, unsigned: a poll interval of 0 switches polling off.
using Seconds = std::chrono::duration<std::uint64_t>;

struct Serve {
  std::uint16_t port = 3000;
  std::string theme;
  std::optional<std::string> public_;  // --public (the word is reserved in C++)
  bool collab = false;
  bool init_owner = false;
  std::string owner_name;
  std::optional<std::string> hostname;
  std::optional<std::string> server_key_seed;    // a recovery mnemonic: never log it
  bool server_key_seed_on_command_line = false;  // not from SKAV_SERVER_KEY_SEED
  Seconds git_poll_interval{30};
  bool safe_mode = false;
  ScanArgs scan;
};

// Reads a poll interval: "0", or an unsigned number with an optional unit
// letter s, m or h (seconds when none). Fails with "invalid duration: <v>".
tl::expected<Seconds, std::string> parse_duration(std::string_view text);

cli::Command serve_command();
mapping::Mapped<Serve> serve_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_serve(const GlobalOptions& cli, OutputMode mode, const cmd::Serve& args);

}  // namespace skav::main
