// Who is calling a route: the user of a live session, else of an accepted
// agent token (`agent` true). The page gate asks about the same pair, so
// the web hands it its callers as they are.
#pragma once

#include "engine/page_gate.hpp"

namespace skav::web {

using Caller = engine::GateCaller;

}  // namespace skav::web
