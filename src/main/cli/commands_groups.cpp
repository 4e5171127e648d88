#include "main/cli/commands_groups.hpp"

namespace skav::main::cmd {

cli::Command theme_command() { return cli::Command("theme"); }
mapping::Mapped<Theme> theme_from_matches(const cli::ArgMatches&) { return Theme{}; }
cli::Command hook_command() { return cli::Command("hook"); }
mapping::Mapped<Hook> hook_from_matches(const cli::ArgMatches&) { return Hook{}; }
cli::Command ecosystem_command() { return cli::Command("ecosystem"); }
mapping::Mapped<Ecosystem> ecosystem_from_matches(const cli::ArgMatches&) { return Ecosystem{}; }
cli::Command ast_command() { return cli::Command("ast"); }
mapping::Mapped<Ast> ast_from_matches(const cli::ArgMatches&) { return Ast{}; }
cli::Command agent_command() { return cli::Command("agent"); }
mapping::Mapped<Agent> agent_from_matches(const cli::ArgMatches&) { return Agent{}; }
cli::Command reason_command() { return cli::Command("reason"); }
mapping::Mapped<Reason> reason_from_matches(const cli::ArgMatches&) { return Reason{}; }

}  // namespace skav::main::cmd
