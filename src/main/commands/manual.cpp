// `completions SHELL` and `man`: the command tree as a shell's completion
// script or as a roff page.
#include "base/cli/command.hpp"
#include "base/output.hpp"
#include "main/cli/cli.hpp"
#include "main/commands/commands.hpp"

namespace skav::main {

Status cmd_completions(const GlobalOptions&, OutputMode, const cmd::Completions& args) {
  write_stdout(cli::generate_completion(Cli::root_command(), args.shell, "skav"));
  return {};
}

Status cmd_man(const GlobalOptions&, OutputMode, const cmd::Man&) {
  write_stdout(cli::generate_man_page(Cli::root_command()));
  return {};
}

}  // namespace skav::main
