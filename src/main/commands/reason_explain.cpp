#include "main/commands/reason_handlers.hpp"

namespace skav::main {

Status cmd_reason_explain(const Cli&, OutputMode, const cmd::reason::Explain&) {
  return fail("the `reason explain` command is not available yet in this build of skav");
}

Status cmd_reason_provenance(const Cli&, OutputMode, const cmd::reason::Provenance&) {
  return fail("the `reason provenance` command is not available yet in this build of skav");
}

}  // namespace skav::main
