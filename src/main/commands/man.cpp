// `man`: the command tree as a roff page.
#include "main/commands/man.hpp"

#include "base/cli/command.hpp"
#include "base/output.hpp"
#include "main/cli/cli.hpp"

namespace skav::main {

namespace cmd {

cli::Command man_command() {
  cli::Command c("man");
  c.about("Generate a roff(7) man page on stdout (pipe to `man -l -` to preview)");
  return c;
}

mapping::Mapped<Man> man_from_matches(const cli::ArgMatches&) { return Man{}; }

}  // namespace cmd

Status cmd_man(const GlobalOptions&, OutputMode, const cmd::Man&) {
  write_stdout(cli::generate_man_page(Cli::root_command()));
  return {};
}

}  // namespace skav::main
