// The collaborative fixture vault (collab_fixture.hpp) with the whole
// application over it, in either mode, and requests as a signed-in user
// would send them (session cookie, anti-forgery header, JSON bodies).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collab/hub.hpp"
#include "collab/tickets.hpp"
#include "collab_fixture.hpp"
#include "web/app.hpp"
#include "web/sent_body.hpp"

namespace skav::testing {

class RouteVault : public CollabVault {
 public:
  explicit RouteVault(bool collab = true, const std::string& policy = kHiddenPolicy)
      : CollabVault(policy), collab_(collab) {
    rebuild();
  }

  // After files changed on disk: a fresh state and application.
  void rebuild() {
    reload();
    state->collab = collab_;
    state->ws_tickets = std::make_shared<collab::TicketStore>();
    state->ws_hub = hub;
    app = std::make_unique<http::Router>(web::build_app(state, {}));
  }

  // A session for the user: the Cookie header value and its token.
  struct Login {
    std::string cookie;
    std::string csrf;
  };
  Login login(const std::string& user_id) {
    const std::string id = sign_in(user_id);
    return {"skav_session=" + id, state->sessions->csrf_token(id).value_or("")};
  }

  http::Response get(const std::string& path, const Login& who = {}, std::string accept = "text/html") const {
    http::Request q = request(http::Method::Get, path);
    q.headers.add("Accept", accept);
    if (!who.cookie.empty()) q.headers.add("Cookie", who.cookie);
    return with_sent_body(app->handle(q));
  }
  http::Response get_bearer(const std::string& path, const std::string& token) const {
    http::Request q = request(http::Method::Get, path);
    q.headers.add("Authorization", "Bearer " + token);
    return with_sent_body(app->handle(q));
  }
  http::Response post(const std::string& path, const std::string& json_body, const Login& who = {}) const {
    http::Request q = request(http::Method::Post, path);
    q.headers.add("Content-Type", "application/json");
    if (!who.cookie.empty()) {
      q.headers.add("Cookie", who.cookie);
      q.headers.add("X-CSRF-Token", who.csrf);
    }
    q.body = json_body;
    return with_sent_body(app->handle(q));
  }

  static http::Request request(http::Method method, const std::string& target) {
    http::Request q;
    q.method = method;
    q.target = target;
    q.path = target.substr(0, target.find('?'));
    if (const std::size_t at = target.find('?'); at != std::string::npos) q.query = target.substr(at + 1);
    q.peer = "127.0.0.1:40000";
    q.headers.add("Host", "localhost");
    return q;
  }

  std::shared_ptr<collab::WsHub> hub = std::make_shared<collab::WsHub>();
  std::unique_ptr<http::Router> app;

 private:
  bool collab_;
};

}  // namespace skav::testing
