// The question routes of the web API: GET /api/search (one hit per
// occurrence, pages the caller may not read left out before the cut),
// POST /api/reason (the vault's rules and an optional text of the
// caller's; administrators only in collaborative mode) and GET
// /api/acl/explain (why the caller may or may not read or edit a page).
#pragma once

#include <optional>

#include "http/message.hpp"
#include "web/app_state.hpp"
#include "web/route_set.hpp"

namespace skav::web {

http::Response get_search_api(const AppState& state, const http::Request& request);
http::Response post_reason_api(const AppState& state, const http::Request& request);
http::Response get_acl_explain(const AppState& state, const http::Request& request);

void add_api_query_routes(RouteSet& routes);

}  // namespace skav::web
