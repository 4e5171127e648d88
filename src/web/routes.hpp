// The route table of `serve`: the sign-in, administration, main and
// WebSocket routers with their route layers, and the application that
// merges them inside the response layers. A route whose handler is not
// built yet answers 501 "not available yet".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "web/app_state.hpp"

namespace skav::web {

struct RouteRow {
  std::string_view router;  // "sign-in", "admin", "main" or "ws"
  http::Method method;
  std::string_view path;
};

// A route's handler. `gated`: the handler asks the access gate itself (or
// the route needs none), so collaborative mode serves it too.
struct BuiltRoute {
  http::Handler handler;
  http::RouteOptions options;
  bool gated = false;
};

// Every route, in the order the routers add them (the administration rows
// sit where they join the main router).
const std::vector<RouteRow>& route_table();

// Whether the route's handler is built (the others answer 501).
bool is_built(const RouteRow& row);

// The answer of a route not built yet.
http::Response not_available_yet();

// The whole application for the state; `log` takes the one line each
// unexpected handler failure leaves.
http::Router build_app(SharedState state, http::LogSink log);

}  // namespace skav::web
