// POST /api/ws/ticket: a single-use ticket for the live-editing socket.
// The websocket router has no layers, so the anti-forgery check is made
// here; a bearer request needs none (a page cannot forge the header).
#include "base/crypto/crypto.hpp"
#include "collab/flush.hpp"
#include "collab/tickets.hpp"
#include "web/api.hpp"
#include "web/layers/sign_in.hpp"
#include "web/routes/account/account_common.hpp"
#include "web/routes/account/account_routes.hpp"
#include "web/services/session.hpp"

namespace skav::web {

namespace {

using http::Response;

Response issue(const AppState& state, std::string_view user_id) {
  if (!state.ws_tickets)
    return api_error(ErrorKind::Failure, api_code::kInternalError, "live editing is not available");
  auto ticket = state.ws_tickets->issue(user_id);
  if (!ticket) return api_error(ticket.error());
  return api_success(json::Value(json::Value::Object{{"ticket", *ticket}}));
}

Response post_ws_ticket(const AppState& state, http::Request& request) {
  if (!state.collab) return issue(state, std::string(collab::kLocalUser));
  if (!bearer_token(request.headers)) {
    auto session = session_cookie_value(request.headers);
    if (!session) return api_error(ErrorKind::Refused, api_code::kCsrfMissing, "session required");
    auto token = state.sessions ? state.sessions->csrf_token(*session) : std::nullopt;
    if (!token) return api_error(ErrorKind::Refused, api_code::kCsrfMissing, "invalid session");
    const auto sent = http::visible_ascii(request.headers.get("X-CSRF-Token"));
    if (!sent || !crypto::constant_time_eq(*sent, *token))
      return api_error(ErrorKind::Refused, api_code::kCsrfMismatch, "CSRF token mismatch");
  }
  auto caller = require_identity(state, request);
  if (!caller) return std::move(caller.error());
  return issue(state, caller->user_id);
}

}  // namespace

void add_ws_ticket_routes(RouteSet& routes) {
  routes.add(Area::ws, http::Method::Post, "/api/ws/ticket", post_ws_ticket);
}

}  // namespace skav::web
