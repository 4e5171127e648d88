/*
 * Draws the server's notices by rendering a named theme template over the vault's name and a set
 * of fields. The not-found, access-denied and recovery notices only choose a status, template and
 * fields; server_page does the rendering and handles its failure.
 */
#include "web/pages/server_pages.hpp"

#include "base/html/html.hpp"
#include "base/log.hpp"
#include "engine/render.hpp"
#include "site/layout.hpp"
#include "user/profile.hpp"
#include "web/pages/page_view.hpp"
#include "web/services/theme_renderer.hpp"

namespace skav::web {

http::Response server_page(const AppState& state, int status, std::string_view name,
                           const json::Value::Object& fields) {
  // Plain text, because no template can be drawn without a renderer.
  if (!state.renderer) return http::Response::text(500, "no template renderer");
  const TemplateRenderer::Current current = state.renderer->current();
  // Without a vault root the name is derived from an empty path, so the notice is still drawn.
  const std::string vault_name = site::vault_name_of(state.vault_root ? std::string_view(*state.vault_root) : "");
  auto page = engine::render_server_page(engine::Renderer(*current.renderer), name, vault_name, fields);
  // The failure replaces the requested status: a 404 whose template fails goes out as 500.
  if (!page) return template_error_response(page.error(), [](std::string_view l) { log_line(l); });
  return http::Response::html(status, std::move(*page));
}

http::Response not_found_page(const AppState& state, std::string_view request_path) {
  return server_page(state, 404, "not_found.html", {{"path", std::string(request_path)}});
}

// Requires state.vault_root to be set, since the administrators are looked up under it.
http::Response access_denied_page(const AppState& state, std::string_view page_name, std::string_view slug) {
  json::Value::Array admins;
  for (std::string& name : user::admin_names(*state.vault_root)) admins.emplace_back(std::move(name));
  // The slug goes in twice, as given and encoded for the link.
  return server_page(state, 403, "access_denied.html",
                     {{"page_name", std::string(page_name)},
                      {"page_slug", std::string(slug)},
                      {"explain_page", html::encode_slug(slug)},
                      {"admins", json::Value(std::move(admins))}});
}

// The caller picks the status here, unlike the fixed 404 and 403 above.
http::Response recovery_failed_page(const AppState& state, int status, std::string_view message) {
  return server_page(state, status, "recovery_failed.html", {{"message", std::string(message)}});
}

}  // namespace skav::web
