// The signed-in user's dashboard (GET /_me; the local user's in
// single-user mode), signing out (POST /auth/logout), the preview fragment
// of one page (GET /preview/{*path}) and the rescan of the vault (POST
// /api/index).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "render/links.hpp"
#include "web/route_set.hpp"

namespace skav::web {

// The page text without its wikilinks to the pages `denied` hides from
// the reader, so that a preview names none of them.
std::string without_hidden_links(std::string_view markdown, const render::DeniedPages& denied);

void add_dashboard_routes(RouteSet& routes);

}  // namespace skav::web
