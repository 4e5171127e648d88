// The subcommands diff, watch, history, mcp, completions, man and
// cap: their command definitions and the records their matches become.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cli/command.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/scan_args.hpp"
#include "main/cli/value_sets.hpp"

namespace skav::main::cmd {

// An empty optional means the option was not given, which stays distinct from an option given as
// an empty string.
struct Diff {
  std::optional<std::string> from;
  std::optional<std::string> since;
  std::optional<ChangeCategory> filter;
};

struct Watch {
  // The type does not hold the range: a plain 64-bit integer accepts values outside it.
  std::uint64_t debounce = 150;  // milliseconds, 10..=5000
  std::optional<std::string> exec;
  ScanArgs scan;
};

namespace history {
struct Timeline {
  std::uint64_t limit = 20;
};
struct Page {
  std::string name;
  std::uint64_t limit = 20;
};
struct Log {
  std::optional<std::string> since;
  std::uint64_t limit = 20;
};
}  // namespace history

using HistoryCommands = std::variant<history::Timeline, history::Page, history::Log>;
// A value-initialised History holds a Timeline, the first type in HistoryCommands. Putting another
// type first would change that default without a compile error.
struct History {
  HistoryCommands command;
};

struct Mcp {
  McpTransport transport = McpTransport::Stdio;
  // Has no default of its own, so a value-initialised Mcp pairs an empty host with port 3100.
  std::string host;
  std::uint16_t port = 3100;
  bool insecure = false;
  std::vector<std::string> allowed_issuer;
  std::optional<std::string> cors_origin;
};

struct Completions {
  Shell shell = Shell::Bash;
};

// Carries no data, yet remains a type of its own so that the command has a record and a mapping
// like its neighbours.
struct Man {};

namespace cap {
// The empty records in this namespace carry their meaning in the type alone: the alternative held
// by CapCommands tells which subcommand was chosen.
struct Genkey {};
// The plain strings cannot express absence and start out empty, while the optional ones keep "not
// given" apart from "given as empty".
struct Invite {
  std::string name;
  std::string cohort;
  std::optional<std::string> expires;
  std::optional<std::string> pages;
  std::optional<std::string> recipient;
  std::optional<std::string> via;
  bool split_key = false;
  std::optional<std::string> site_url;
  std::string slug;
};
struct List {
  std::optional<std::string> cohort;
  OutputFormat output = OutputFormat::Auto;
};
struct Revoke {
  std::string grant_id;
};
struct Rotate {
  std::string cohort;
};
struct Finalise {
  std::string grant_id;
  bool rotate_grant = false;
};
struct Share {
  std::string grant_id;
};
struct Check {
  bool public_safety = false;
};
struct Sweep {};
// The two flags are independent bools, so the type itself admits both or neither being set.
struct Pair {
  bool grantor = false;
  bool grantee = false;
  std::optional<std::string> peer;
  std::optional<std::string> phrase;  // a secret: never shown in help
  std::optional<std::string> pubkey;
};
struct AuditDiff {
  std::optional<std::string> old_ref;
  std::optional<std::string> new_ref;
  std::optional<std::string> corpus;       // a directory path
  std::optional<std::string> corpus_root;  // a directory path
};
struct RotateSigningKey {};
struct EmergencyShutdown {};
}  // namespace cap

using CapCommands =
    std::variant<cap::Genkey, cap::Invite, cap::List, cap::Revoke, cap::Rotate, cap::Finalise,
                 cap::Share, cap::Check, cap::Sweep, cap::Pair, cap::AuditDiff,
                 cap::RotateSigningKey, cap::EmergencyShutdown>;
// A value-initialised Cap holds Genkey, the first type in CapCommands. Code that uses index() also
// depends on that order, whereas std::visit goes by type.
struct Cap {
  CapCommands command;
};

cli::Command diff_command();
mapping::Mapped<Diff> diff_from_matches(const cli::ArgMatches& m);
cli::Command watch_command();
mapping::Mapped<Watch> watch_from_matches(const cli::ArgMatches& m);
cli::Command history_command();
mapping::Mapped<History> history_from_matches(const cli::ArgMatches& m);
cli::Command mcp_command();
mapping::Mapped<Mcp> mcp_from_matches(const cli::ArgMatches& m);
cli::Command completions_command();
mapping::Mapped<Completions> completions_from_matches(const cli::ArgMatches& m);
cli::Command man_command();
mapping::Mapped<Man> man_from_matches(const cli::ArgMatches& m);
cli::Command cap_command();
mapping::Mapped<Cap> cap_from_matches(const cli::ArgMatches& m);

}  // namespace skav::main::cmd
