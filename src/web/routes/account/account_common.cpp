/*
 * Holds the steps the account handlers share: rendering through the theme in force, building
 * addresses and redirects, and finding the session's CSRF token. Helpers that use an optional part
 * of the state test for it first and have an answer for its absence. add_account_routes passes one
 * RouteSet through the four account areas.
 */
#include "web/routes/account/account_common.hpp"

#include "base/log.hpp"
#include "site/layout.hpp"
#include "user/passkey.hpp"
#include "web/pages/page_view.hpp"
#include "web/routes/account/account_routes.hpp"
#include "web/services/session.hpp"
#include "web/services/theme_renderer.hpp"

namespace skav::web {

namespace account {

std::string vault_name(const AppState& state) {
  // Without a vault root, vault_name_of gets an empty path and settles the name itself.
  return site::vault_name_of(state.vault_root ? std::string_view(*state.vault_root) : std::string_view());
}

std::string registration_address(std::string_view user_id) {
  return "/passkey/register?user_id=" + std::string(user_id);
}

http::Response redirect(int status, std::string_view location) {
  http::Response r(status);
  r.headers.set("Location", location);
  return r;
}

void warn(std::string_view line) { log_line(line); }

http::Response render_page(const AppState& state,
                           const std::function<engine::RenderResult<std::string>(const engine::Renderer&)>& render) {
  if (!state.renderer) return http::Response::text(500, "no template renderer");
  // Kept in a local until the render is over, since the engine's Renderer is built over what it
  // points to.
  const TemplateRenderer::Current current = state.renderer->current();
  auto page = render(engine::Renderer(*current.renderer));
  if (!page) return template_error_response(page.error(), [](std::string_view l) { log_line(l); });
  return http::Response::html(200, std::move(*page));
}

std::string server_origin(const AppState& state) {
  if (state.passkeys) return state.passkeys->relying_party().origin;
  return "http://localhost:" + std::to_string(state.port);
}

std::string csrf_token_of(const AppState& state, const http::Request& request) {
  if (!state.sessions) return {};
  auto id = session_cookie_value(request.headers);
  if (!id) return {};
  return state.sessions->csrf_token(*id).value_or("");
}

}  // namespace account

void add_account_routes(RouteSet& routes) {
  add_passkey_routes(routes);
  add_recovery_routes(routes);
  add_admin_routes(routes);
  add_ws_ticket_routes(routes);
}

}  // namespace skav::web
