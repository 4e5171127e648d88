// The account routes: passkey sign-in and registration, the owner's
// bootstrap, account recovery, invitation acceptance, administration and
// the websocket ticket. Each area adds its own routes; every handler
// makes its own identity checks, so all are gated.
#pragma once

#include "web/route_set.hpp"

namespace skav::web {

void add_passkey_routes(RouteSet& routes);
void add_recovery_routes(RouteSet& routes);
void add_admin_routes(RouteSet& routes);
void add_ws_ticket_routes(RouteSet& routes);

// All four.
void add_account_routes(RouteSet& routes);

}  // namespace skav::web
