#include "main/commands/commands.hpp"

namespace skav::main {

Status cmd_history(const Cli&, OutputMode, const cmd::History&) {
  return fail("the `history` command is not available yet in this build of skav");
}

Status cmd_diff(const Cli&, OutputMode, const cmd::Diff&) {
  return fail("the `diff` command is not available yet in this build of skav");
}

}  // namespace skav::main
