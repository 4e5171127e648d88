// The page API (GET, PUT and DELETE /api/pages[/{*slug}], JSON envelope)
// and the browser's page save (PUT /{*path}, plain text). In collaborative
// mode every route identifies the caller and asks the access gate; every
// write stays inside the vault, replaces the file whole, commits, and
// rebuilds the index; a page with a live document is guarded against
// overwriting unsaved edits and follows the file afterwards.
#pragma once

#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "web/app_state.hpp"
#include "web/route_set.hpp"

namespace skav::web {

http::Response get_pages_api(const AppState& state, const http::Request& request);
http::Response get_page_api(const AppState& state, const http::Request& request, std::string_view param);
http::Response put_page_api(const AppState& state, const http::Request& request, std::string_view param);
http::Response delete_page_api(const AppState& state, const http::Request& request, std::string_view param);
http::Response put_page_file(const AppState& state, const http::Request& request, std::string_view param);

// The handler of one of these routes, or none for another route.
void add_api_pages_routes(RouteSet& routes);

}  // namespace skav::web
