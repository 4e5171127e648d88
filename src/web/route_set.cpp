#include "web/route_set.hpp"

#include "web/services/page_writes.hpp"

#include "base/fs/fs.hpp"
#include "collab/endpoint.hpp"
#include "http/compression.hpp"
#include "web/services/access.hpp"
#include "web/routes/account/account_routes.hpp"
#include "web/routes/comment_routes.hpp"
#include "web/routes/dashboard_routes.hpp"
#include "web/routes/editor_route.hpp"
#include "web/routes/history_api.hpp"
#include "web/routes/api_pages.hpp"
#include "web/routes/api_query.hpp"
#include "web/layers/layers.hpp"
#include "web/pages/page_view.hpp"
#include "web/layers/rate_limit.hpp"
#include "web/layers/sign_in.hpp"
#include "web/routes/site_routes.hpp"

namespace skav::web {

namespace {

// The page websocket over the state's live-editing stores.
http::Handler live_editing(const SharedState& state, const http::LogSink& log) {
  auto ep = std::make_shared<collab::Endpoint>();
  ep->collab_mode = state->collab;
  ep->vault_root = state->vault_root ? *state->vault_root : std::string();
  ep->store = state->crdt_store;
  ep->hub = state->ws_hub;
  ep->tickets = state->ws_tickets;
  ep->user_sockets = state->ws_user_sockets;
  ep->find_page = [index = state->index](std::string_view slug) -> std::optional<std::string> {
    auto current = index->read();
    if (auto at = current->file_of_slug(slug)) return current->files()[*at].path;
    return std::nullopt;
  };
  // The socket shows the page's text and writes it: it needs read and
  // edit, and a page the user may not read is refused as a collision.
  ep->admit = [state](std::string_view slug, std::string_view user) -> tl::expected<collab::PageKey, http::Response> {
    const std::optional<Caller> caller =
        state->collab ? std::optional<Caller>(Caller{.user_id = std::string(user)}) : std::nullopt;
    const Verdict v = resolve(*state, slug, caller, GateAction::edit);
    if (v.sight == Sight::refused) return tl::unexpected(http::Response::text(400, "invalid page slug"));
    if (!v.readable) return tl::unexpected(http::Response::text(409, std::string(kCollisionText)));
    if (v.sight == Sight::restricted) return tl::unexpected(http::Response::empty(403));
    // Its flush could never write it; reading a FIFO would never end.
    if (v.not_regular) return tl::unexpected(http::Response::text(409, not_regular_text(v.rel)));
    return collab::PageKey{v.key, fs::join_path(*state->vault_root, v.rel)};
  };
  ep->log = log;
  return [ep = std::shared_ptr<const collab::Endpoint>(std::move(ep))](http::Request& request) {
    return collab::upgrade_handler(ep, request);
  };
}

// The live-editing socket, where the state has its stores.
void add_live_editing_routes(RouteSet& routes) {
  const SharedState& state = routes.state();
  if (state->crdt_store && state->ws_hub)
    routes.add(Area::ws, http::Method::Get, "/ws/edit/{*slug}", live_editing(state, routes.log()), {.blocking = false});
  else
    routes.add(Area::ws, http::Method::Get, "/ws/edit/{*slug}", [](http::Request&) { return not_available_yet(); },
               {.blocking = false});
}

}  // namespace

http::Response not_available_yet() { return http::Response::text(501, "not available yet"); }

RouteSet app_routes(SharedState state, http::LogSink log) {
  RouteSet routes(std::move(state), std::move(log));
  // A path's Allow lists its methods in the order added: GET before PUT.
  add_page_view_routes(routes);
  add_account_routes(routes);
  add_site_routes(routes);
  add_api_query_routes(routes);
  add_api_pages_routes(routes);
  add_dashboard_routes(routes);
  add_comment_routes(routes);
  add_history_routes(routes);
  add_editor_routes(routes);
  add_live_editing_routes(routes);
  return routes;
}

http::Router build_app(SharedState state, http::LogSink log) {
  http::Router sign_in, admin, main, ws;
  const RouteSet routes = app_routes(state, log);
  for (const Route& route : routes.all()) {
    http::Router& target = route.area == Area::sign_in ? sign_in
                           : route.area == Area::admin ? admin
                           : route.area == Area::ws    ? ws
                                                       : main;
    if (state->collab && !route.options.gated)
      target.route(route.method, route.path, [](http::Request&) { return not_available_yet(); });
    else {
      http::RouteOptions options{.blocking = route.options.blocking};
      if (route.options.quick)
        options.quick = [state, quick = route.options.quick](const http::Request& r) { return quick(*state, r); };
      target.route(route.method, route.path, route.handler, std::move(options));
    }
  }
  sign_in.route_layer(rate_limit_mw(state));
  admin.route_layer(require_admin_mw(state));
  // The administration routes join after /_static/{*path}; the order of
  // adding does not change which route a path meets.
  main.merge(std::move(admin));
  // The last added runs first: login, then the token issue, then its check.
  main.route_layer(check_csrf_mw(state));
  main.route_layer(issue_csrf_mw(state));
  main.route_layer(require_login_mw(state));

  http::Router app;
  app.merge(std::move(sign_in)).merge(std::move(ws)).merge(std::move(main));
  app.route_layer(page_name_guard());
  app.log(std::move(log));
  app.layer(api_paths(state));
  app.layer(loopback_guard(state->hostname));
  app.layer(security_headers());
  app.layer(etag_mw());
  app.layer(http::compression());
  return app;
}

}  // namespace skav::web
