// What the account routes share: the vault's display name, the addresses
// they send browsers to, rendering through the server's theme, redirects,
// the warnings they log and the time text of new records.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/render.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "web/app_state.hpp"
#include "web/route_set.hpp"

namespace skav::web::account {

std::string vault_name(const AppState& state);
// "/passkey/register?user_id=<id>" (ids need no escaping).
std::string registration_address(std::string_view user_id);
http::Response redirect(int status, std::string_view location);
// One warning line to the request's log.
void warn(std::string_view line);

// Renders with the theme's current templates; a failure is the 500
// template error page and a line in the log.
http::Response render_page(const AppState& state,
                           const std::function<engine::RenderResult<std::string>(const engine::Renderer&)>& render);

// Where browsers reach the server: the passkeys' origin (https://<host>
// with --hostname, else http://localhost:<port>).
std::string server_origin(const AppState& state);

// The session's CSRF token when the cookie names a session; else empty.
std::string csrf_token_of(const AppState& state, const http::Request& request);

}  // namespace skav::web::account
