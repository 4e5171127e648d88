// `history`: the vault's timeline, a page's revisions and the change log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

namespace history {
// The structs in this namespace carry parsed arguments only; the default of 20 applies when a
// value is built without setting a limit.
struct Timeline {
  std::uint64_t limit = 20;
};
struct Page {
  std::string name;
  std::uint64_t limit = 20;
};
struct Log {
  // Kept as raw text, so nothing in this type checks its form; nullopt means no value was given.
  std::optional<std::string> since;
  std::uint64_t limit = 20;
};
}  // namespace history

using HistoryCommands = std::variant<history::Timeline, history::Page, history::Log>;

// Holds exactly one subcommand's arguments; default-constructed, it is a Timeline with limit 20.
struct History {
  HistoryCommands command;
};

cli::Command history_command();
mapping::Mapped<History> history_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_history(const GlobalOptions& cli, OutputMode mode, const cmd::History& args);

}  // namespace skav::main
