#include "main/commands/reason_handlers.hpp"

namespace skav::main {

Status cmd_reason_conflicts(const Cli&, OutputMode, const cmd::reason::Conflicts&) {
  return fail("the `reason conflicts` command is not available yet in this build of skav");
}

Status cmd_reason_require(const Cli&, OutputMode, const cmd::reason::Require&) {
  return fail("the `reason require` command is not available yet in this build of skav");
}

Status cmd_reason_what_if(const Cli&, OutputMode, const cmd::reason::WhatIf&) {
  return fail("the `reason what-if` command is not available yet in this build of skav");
}

Status cmd_reason_why_not(const Cli&, OutputMode, const cmd::reason::WhyNot&) {
  return fail("the `reason why-not` command is not available yet in this build of skav");
}

}  // namespace skav::main
