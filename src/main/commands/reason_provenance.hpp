// The grounding of a proof source, judged by the reasoning library; named
// here for the front's own tests.
#pragma once

#include "reason/grounding.hpp"

namespace skav::main {

using reason::GroundingStatus;
using reason::proof_source_grounding;

}  // namespace skav::main
