/*
 * Turns one static table of routes into the running application. build_app walks the rows, picks a
 * router by the row's text and attaches the live-editing socket, the handler built_route finds, or
 * a 501 answer. built_route asks the area functions first and makes only the page and static-file
 * handlers itself. The handlers capture the shared state, so it lives as long as they do. Layers
 * go on after the rows: the administration router joins main before main gets its login and CSRF
 * layers.
 */
#include "web/routes.hpp"

#include "base/fs/fs.hpp"
#include "collab/endpoint.hpp"
#include "http/compression.hpp"
#include "web/access.hpp"
#include "web/account_routes.hpp"
#include "web/comment_routes.hpp"
#include "web/dashboard_routes.hpp"
#include "web/editor_route.hpp"
#include "web/history_api.hpp"
#include "web/api_pages.hpp"
#include "web/api_query.hpp"
#include "web/layers.hpp"
#include "web/page_view.hpp"
#include "web/rate_limit.hpp"
#include "web/services/page_gate.hpp"
#include "web/sign_in.hpp"
#include "web/site_routes.hpp"
#include "web/static_files.hpp"

namespace skav::web {

namespace {

using http::Method;

// The handlers built so far, by route; the rest answer 501. Handlers that
// read files run on the blocking pool.
std::optional<BuiltRoute> built_route(const SharedState& state, const RouteRow& row) {
  const http::RouteOptions blocking{.blocking = true};
  // A parameter the route did not capture reads as empty text, so the handlers below have no
  // missing case to treat.
  auto param = [](const http::Request& r, std::string_view name) { return r.param(name).value_or(""); };
  // The first area to return a handler wins, so this order settles a row that two areas claim. The
  // areas see rows of every method; the code below is reached only when all of them decline.
  for (auto area : {account_route, api_pages_route, api_query_route, site_route, history_route, editor_route,
                    dashboard_route, comment_route})
    if (auto built = area(state, row)) return built;
  // PUT /{*path} has the same path as the page view and must not get its handler. Unless an area
  // claimed it above, it leaves here with none and build_app gives it the 501 answer.
  if (row.method != Method::Get) return std::nullopt;
  if (row.path == "/{*path}")
    return BuiltRoute{[state, param](http::Request& r) {
                        // The viewer is worked out anew for each request, not once when the route
                        // is built, because the same handler serves everyone.
                        return get_page_view(*state, param(r, "path"), viewer_for(*state, r));
                      },
                      blocking, true};
  if (row.path == "/_static/{*path}")
    return BuiltRoute{[state, param](http::Request& r) {
                        return get_static_asset(*state, param(r, "path"), viewer_for(*state, r));
                      },
                      {.blocking = true,
                       .quick = [state, param](const http::Request& r) {
                         // This call gets no viewer, so it cannot tell one reader from another; an
                         // answer that depends on who asks has to come from the handler above.
                         return static_asset_in_memory(*state, param(r, "path"));
                       }},
                      true};
  return std::nullopt;
}

}  // namespace

// Built on the first call and shared by all later ones, so references to its rows stay valid. The
// text fields are views of string literals, which live as long as the program. build_app registers
// no path that has no row here.
const std::vector<RouteRow>& route_table() {
  // GET /{*path} stands above GET /api/history, so the table relies on the router not choosing by
  // order.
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
      {"main", Method::Post, "/auth/logout"},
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

bool is_built(const RouteRow& row) {
  // The handler is made over a default state and dropped without being called; only its existence
  // counts. build_app attaches the live-editing socket without asking built_route, so that handler
  // is not seen here.
  return built_route(std::make_shared<const AppState>(), row).has_value();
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
  ep->user_sockets = state->ws_user_sockets;
  // Compares slugs without regard to case and gives the path of the first match. Entry i of the
  // slugs and entry i of the files describe the same page, so both must come from one reading of
  // the index; `current` holds it through the loop.
  ep->find_page = [index = state->index](std::string_view slug) -> std::optional<std::string> {
    auto current = index->read();
    const auto& slugs = current->file_slugs();
    for (std::size_t i = 0; i < slugs.size(); ++i)
      if (http::iequals(slugs[i], slug)) return current->files()[i].path;
    return std::nullopt;
  };
  // The socket shows the page's text and writes it: it needs read and
  // edit, and a page the user may not read is refused as a collision.
  ep->admit = [state](std::string_view slug, std::string_view user) -> tl::expected<collab::PageKey, http::Response> {
    // Outside collaborative mode no caller is named, whatever user text arrives; in it the caller
    // carries the user id.
    const std::optional<Caller> caller =
        state->collab ? std::optional<Caller>(Caller{.user_id = std::string(user)}) : std::nullopt;
    // The order of the tests matters. A refused slug is 400, an unreadable page 409, and a
    // readable one without the right to edit 403. With the last two swapped, a hidden page that is
    // also restricted would answer 403 and give itself away.
    const Verdict v = resolve(*state, slug, caller, GateAction::edit);
    if (v.sight == Sight::refused) return tl::unexpected(http::Response::text(400, "invalid page slug"));
    if (!v.readable) return tl::unexpected(http::Response::text(409, std::string(kCollisionText)));
    if (v.sight == Sight::restricted) return tl::unexpected(http::Response::empty(403));
    // The file path is built from the verdict's own relative path, not from the slug the client
    // sent. The vault root must be set.
    return collab::PageKey{v.key, fs::join_path(*state->vault_root, v.rel)};
  };
  ep->log = log;
  // From here on the endpoint is const, and all requests on this route share it.
  return [ep = std::shared_ptr<const collab::Endpoint>(std::move(ep))](http::Request& request) {
    return collab::upgrade_handler(ep, request);
  };
}

http::Router build_app(SharedState state, http::LogSink log) {
  http::Router sign_in, admin, main, ws;
  for (const RouteRow& row : route_table()) {
    // A row whose text is none of these three names joins main, and so gets main's layers.
    http::Router& target = row.router == "sign-in" ? sign_in
                           : row.router == "admin" ? admin
                           : row.router == "ws"    ? ws
                                                   : main;
    // Live editing needs both stores; without either, the row is treated like the others. This
    // branch skips the `gated` test below because the endpoint's admit callback asks the access
    // gate itself.
    if (row.path == "/ws/edit/{*slug}" && state->crdt_store && state->ws_hub) {
      target.route(row.method, row.path, live_editing(state, log));
      continue;
    }
    // A handler that does not ask the access gate stays closed in
    // collaborative mode: a reader must not see a page (or its name, in a
    // sidebar or card) that the policy hides.
    if (auto built = built_route(state, row); built && (!state->collab || built->gated)) {
      target.route(row.method, row.path, std::move(built->handler), built->options);
      continue;
    }
    // The route is registered even so: left out, a GET for it could fall through to the page view
    // at /{*path}.
    target.route(row.method, row.path, [](http::Request&) { return not_available_yet(); });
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
  // The sign-in and WebSocket routers join outside main, after its layers are set, so a visitor
  // without a session can still reach the sign-in pages.
  app.merge(std::move(sign_in)).merge(std::move(ws)).merge(std::move(main));
  // Moved only now, because the loop above still needs the log for live_editing.
  app.log(std::move(log));
  // These nest like the route layers: a request meets compression first and the loopback guard
  // last. The answer travels the other way, so the ETag layer handles it before it is compressed.
  app.layer(loopback_guard(state->hostname));
  app.layer(security_headers());
  app.layer(etag_mw());
  app.layer(http::compression());
  return app;
}

}  // namespace skav::web
