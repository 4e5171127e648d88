// GET /ws/edit/{*slug}: the page's live-editing socket over the state's
// stores (the CRDT store, the hub and the tickets); 501 for a state
// without them.
#pragma once

#include "web/route_set.hpp"

namespace skav::web {

void add_live_editing_routes(RouteSet& routes);

}  // namespace skav::web
