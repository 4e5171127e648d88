// `completions SHELL`: the command tree as a shell's completion script.
#include "main/commands/completions.hpp"

#include "base/cli/command.hpp"
#include "base/output.hpp"
#include "main/cli/builders.hpp"
#include "main/cli/cli.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

// The shell is checked against the Shell value set while parsing, so the handler below never sees
// an unknown name.
cli::Command completions_command() {
  cli::Command c("completions");
  c.arg(positional("shell", "SHELL", "Target shell").value_parser(value_set_parser<Shell>()).required());
  c.about("Generate shell completion script (bash, zsh, fish, elvish, powershell)");
  return c;
}

mapping::Mapped<Completions> completions_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(shell, mapping::required_value<Shell>(m, "shell"));
  return Completions{shell};
}

}  // namespace cmd

// The script is built from the whole root command, so a command added to that tree is covered with
// no change here. "skav" must stay the name the program is called by, as shells look completions
// up by it.
Status cmd_completions(const GlobalOptions&, OutputMode, const cmd::Completions& args) {
  write_stdout(cli::generate_completion(Cli::root_command(), args.shell, "skav"));
  return {};
}

}  // namespace skav::main
