// The account routes: passkey sign-in and registration, the owner's
// bootstrap, account recovery, invitation acceptance, administration and
// the websocket ticket. Each area answers for its own rows of the route
// table; every handler makes its own identity checks, so all are gated.
#pragma once

#include <optional>

#include "web/routes.hpp"

namespace skav::web {

std::optional<BuiltRoute> passkey_route(const SharedState& state, const RouteRow& row);
std::optional<BuiltRoute> recovery_route(const SharedState& state, const RouteRow& row);
std::optional<BuiltRoute> admin_route(const SharedState& state, const RouteRow& row);
std::optional<BuiltRoute> ws_ticket_route(const SharedState& state, const RouteRow& row);

// The first of the four that builds the row.
std::optional<BuiltRoute> account_route(const SharedState& state, const RouteRow& row);

}  // namespace skav::web
