/*
 * Defines these subcommands by bare name, with no arguments attached, and turns their matches into
 * value-initialised records. The matches are not read, so a handler receives the defaults written
 * in the structs: Watch arrives with debounce 150, and History holds a Timeline with limit 20,
 * because a default-constructed variant holds its first alternative. No mapping here returns an
 * error.
 */
#include "main/cli/commands_misc.hpp"

namespace skav::main::cmd {

cli::Command diff_command() { return cli::Command("diff"); }
mapping::Mapped<Diff> diff_from_matches(const cli::ArgMatches&) { return Diff{}; }
cli::Command watch_command() { return cli::Command("watch"); }
mapping::Mapped<Watch> watch_from_matches(const cli::ArgMatches&) { return Watch{}; }
cli::Command history_command() { return cli::Command("history"); }
mapping::Mapped<History> history_from_matches(const cli::ArgMatches&) { return History{}; }
cli::Command delegate_command() { return cli::Command("delegate"); }
mapping::Mapped<Delegate> delegate_from_matches(const cli::ArgMatches&) { return Delegate{}; }
cli::Command mcp_command() { return cli::Command("mcp"); }
mapping::Mapped<Mcp> mcp_from_matches(const cli::ArgMatches&) { return Mcp{}; }
cli::Command completions_command() { return cli::Command("completions"); }
mapping::Mapped<Completions> completions_from_matches(const cli::ArgMatches&) { return Completions{}; }
cli::Command man_command() { return cli::Command("man"); }
mapping::Mapped<Man> man_from_matches(const cli::ArgMatches&) { return Man{}; }
cli::Command cap_command() { return cli::Command("cap"); }
mapping::Mapped<Cap> cap_from_matches(const cli::ArgMatches&) { return Cap{}; }

}  // namespace skav::main::cmd
