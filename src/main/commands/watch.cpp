#include "main/commands/commands.hpp"

namespace skav::main {

Status cmd_watch(const Cli&, OutputMode, const cmd::Watch&) {
  return fail("the `watch` command is not available yet in this build of skav");
}

}  // namespace skav::main
