// The subcommands that serve the vault, build from it or view it, and the
// credential commands: serve, invite, agent-token, derive-ssh-key, build,
// view. Each has a definition (`<name>_command`) and a mapping of its own
// matches into its record (`<name>_from_matches`). The reports keep theirs
// beside their handlers in main/commands/<name>.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/cli/command.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/scan_args.hpp"
#include "main/cli/value_sets.hpp"

namespace skav::main::cmd {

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
  std::optional<std::string> server_key_seed;  // a recovery mnemonic: never log it
  bool server_key_seed_on_command_line = false;  // not from SKAV_SERVER_KEY_SEED
  Seconds git_poll_interval{30};
  bool safe_mode = false;
  ScanArgs scan;
};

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

struct Build {
  std::string out_dir;
  std::string theme;
  std::optional<std::string> public_;  // --public (the word is reserved in C++)
  std::optional<std::string> site_url;
  bool safe_mode = false;
  bool strict_parsers = false;
  ScanArgs scan;
};

struct View {
  std::optional<std::string> page;
  std::uint8_t context_lines = 5;
  std::uint8_t main_width = 58;
};

// Reads a poll interval: "0", or an unsigned number with an optional unit
// letter s, m or h (seconds when none). Fails with "invalid duration: <v>".
tl::expected<Seconds, std::string> parse_duration(std::string_view text);

cli::Command serve_command();
mapping::Mapped<Serve> serve_from_matches(const cli::ArgMatches& m);
cli::Command invite_command();
mapping::Mapped<Invite> invite_from_matches(const cli::ArgMatches& m);
cli::Command agent_token_command();
mapping::Mapped<AgentToken> agent_token_from_matches(const cli::ArgMatches& m);
cli::Command derive_ssh_key_command();
mapping::Mapped<DeriveSshKey> derive_ssh_key_from_matches(const cli::ArgMatches& m);
cli::Command build_command();
mapping::Mapped<Build> build_from_matches(const cli::ArgMatches& m);
cli::Command view_command();
mapping::Mapped<View> view_from_matches(const cli::ArgMatches& m);

}  // namespace skav::main::cmd
