// Subcommand records and definitions (placeholder: filled in by its owner).
#pragma once

#include <variant>

#include "base/cli/command.hpp"
#include "main/cli/mapping.hpp"

namespace skav::main::cmd {

struct Diff {};
struct Watch {};
// HistoryCommands: one variant per nested subcommand.
struct HistoryPlaceholder {};
using HistoryCommands = std::variant<HistoryPlaceholder>;
struct History { HistoryCommands command; };
struct Delegate {};
struct Mcp {};
struct Completions {};
struct Man {};
// CapCommands: one variant per nested subcommand.
struct CapPlaceholder {};
using CapCommands = std::variant<CapPlaceholder>;
struct Cap { CapCommands command; };

cli::Command diff_command();
mapping::Mapped<Diff> diff_from_matches(const cli::ArgMatches& m);
cli::Command watch_command();
mapping::Mapped<Watch> watch_from_matches(const cli::ArgMatches& m);
cli::Command history_command();
mapping::Mapped<History> history_from_matches(const cli::ArgMatches& m);
cli::Command delegate_command();
mapping::Mapped<Delegate> delegate_from_matches(const cli::ArgMatches& m);
cli::Command mcp_command();
mapping::Mapped<Mcp> mcp_from_matches(const cli::ArgMatches& m);
cli::Command completions_command();
mapping::Mapped<Completions> completions_from_matches(const cli::ArgMatches& m);
cli::Command man_command();
mapping::Mapped<Man> man_from_matches(const cli::ArgMatches& m);
cli::Command cap_command();
mapping::Mapped<Cap> cap_from_matches(const cli::ArgMatches& m);

}  // namespace skav::main::cmd
