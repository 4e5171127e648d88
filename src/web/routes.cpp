#include "web/routes.hpp"

#include "collab/endpoint.hpp"
#include "http/compression.hpp"
#include "web/layers.hpp"

namespace skav::web {

namespace {

using http::Method;

// The sign-in, anti-forgery, administrator and rate-limit layers act only
// in collaborative mode, which this build does not offer yet: in single-
// user mode they pass every request on.
http::Layer single_user_pass(const SharedState& state) {
  return [state](http::Request& request, http::Next next) { return next(request); };
}

}  // namespace

const std::vector<RouteRow>& route_table() {
  static const std::vector<RouteRow> rows = {
      {"sign-in", Method::Get, "/auth/login"},
      {"sign-in", Method::Post, "/api/passkey/auth/start"},
      {"sign-in", Method::Post, "/api/passkey/auth/finish"},
      {"sign-in", Method::Get, "/auth/bootstrap"},
      {"sign-in", Method::Get, "/auth/recover"},
      {"sign-in", Method::Post, "/auth/recover"},
      {"sign-in", Method::Get, "/recovery/show"},
      {"sign-in", Method::Post, "/recovery/confirm"},
      {"sign-in", Method::Get, "/auth/recovery"},
      {"sign-in", Method::Post, "/auth/recovery"},
      {"sign-in", Method::Get, "/passkey/register"},
      {"sign-in", Method::Post, "/api/passkey/register/start"},
      {"sign-in", Method::Post, "/api/passkey/register/finish"},
      {"sign-in", Method::Get, "/auth/accept"},
      {"sign-in", Method::Post, "/auth/accept"},
      {"main", Method::Get, "/"},
      {"main", Method::Get, "/help"},
      {"main", Method::Get, "/help/"},
      {"main", Method::Get, "/api/search"},
      {"main", Method::Get, "/api/pages"},
      {"main", Method::Get, "/api/pages/{*slug}"},
      {"main", Method::Put, "/api/pages/{*slug}"},
      {"main", Method::Delete, "/api/pages/{*slug}"},
      {"main", Method::Get, "/api/graph"},
      {"main", Method::Get, "/graph-index.json"},
      {"main", Method::Get, "/pages.json"},
      {"main", Method::Get, "/sitemap.xml"},
      {"main", Method::Get, "/llms.txt"},
      {"main", Method::Get, "/_graph"},
      {"main", Method::Post, "/api/index"},
      {"main", Method::Get, "/_me"},
      {"main", Method::Post, "/api/access-request"},
      {"main", Method::Get, "/api/comments/{*slug}"},
      {"main", Method::Post, "/api/comments/{*slug}"},
      {"main", Method::Get, "/_print"},
      {"main", Method::Get, "/api/history/file-diff"},
      {"main", Method::Post, "/api/history/restore"},
      {"main", Method::Get, "/edit/{*slug}"},
      {"main", Method::Get, "/_static/{*path}"},
      {"admin", Method::Get, "/_admin/invite"},
      {"admin", Method::Post, "/_admin/invite"},
      {"admin", Method::Post, "/_admin/invite/revoke"},
      {"admin", Method::Get, "/_admin/permissions"},
      {"admin", Method::Post, "/_admin/permissions"},
      {"main", Method::Get, "/preview/{*path}"},
      {"main", Method::Get, "/{*path}"},
      {"main", Method::Put, "/{*path}"},
      {"main", Method::Post, "/api/reason"},
      {"main", Method::Get, "/api/acl/explain"},
      {"main", Method::Get, "/api/history"},
      {"main", Method::Get, "/api/history/page/{name}"},
      {"main", Method::Get, "/api/history/at"},
      {"main", Method::Get, "/api/history/diff"},
      {"ws", Method::Get, "/ws/edit/{*slug}"},
      {"ws", Method::Post, "/api/ws/ticket"},
  };
  return rows;
}

http::Response not_available_yet() { return http::Response::text(501, "not available yet"); }

// The page websocket over the state's live-editing stores.
static http::Handler live_editing(const SharedState& state, const http::LogSink& log) {
  auto ep = std::make_shared<collab::Endpoint>();
  ep->collab_mode = state->collab;
  ep->vault_root = state->vault_root ? *state->vault_root : std::string();
  ep->store = state->crdt_store;
  ep->hub = state->ws_hub;
  ep->tickets = state->ws_tickets;
  ep->find_page = [index = state->index](std::string_view slug) -> std::optional<std::string> {
    auto current = index->read();
    const auto& slugs = current->file_slugs();
    for (std::size_t i = 0; i < slugs.size(); ++i)
      if (http::iequals(slugs[i], slug)) return current->files()[i].path;
    return std::nullopt;
  };
  // Edit permission in collaborative mode comes with the access-control
  // routes; until then that mode admits no one.
  ep->may_edit = [](std::string_view, std::string_view) { return false; };
  ep->log = log;
  return [ep = std::shared_ptr<const collab::Endpoint>(std::move(ep))](http::Request& request) {
    return collab::upgrade_handler(ep, request);
  };
}

http::Router build_app(SharedState state, http::LogSink log) {
  http::Router sign_in, admin, main, ws;
  for (const RouteRow& row : route_table()) {
    http::Router& target = row.router == "sign-in" ? sign_in
                           : row.router == "admin" ? admin
                           : row.router == "ws"    ? ws
                                                   : main;
    if (row.path == "/ws/edit/{*slug}" && state->crdt_store && state->ws_hub) {
      target.route(row.method, row.path, live_editing(state, log));
      continue;
    }
    target.route(row.method, row.path, [](http::Request&) { return not_available_yet(); });
  }
  sign_in.route_layer(single_user_pass(state));  // the rate limit
  admin.route_layer(single_user_pass(state));    // administrators only
  // The administration routes join after /_static/{*path}; the order of
  // adding does not change which route a path meets.
  main.merge(std::move(admin));
  main.route_layer(single_user_pass(state));  // anti-forgery header check
  main.route_layer(single_user_pass(state));  // anti-forgery cookie
  main.route_layer(single_user_pass(state));  // sign-in required

  http::Router app;
  app.merge(std::move(sign_in)).merge(std::move(ws)).merge(std::move(main));
  app.log(std::move(log));
  if (!state->collab) app.layer(loopback_guard());
  app.layer(security_headers());
  app.layer(etag_mw());
  app.layer(http::compression());
  return app;
}

}  // namespace skav::web
