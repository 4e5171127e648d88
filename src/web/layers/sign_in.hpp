// The route layers and extractors of collaborative mode, over the session
// store and the agent-token check:
//   - require_login_mw: a live session or an accepted agent token passes;
//     else a browser asking for HTML gets 307 to /auth/login, the rest
//     401. GET and HEAD of the built-in and theme static files pass
//     without one, so that the sign-in pages are styled; the vault's own
//     `.skav/static` files do not.
//   - issue_csrf_mw: every answer to a request whose session has a token
//     carries it as `x-csrf-token` and as the `skav_csrf` cookie.
//   - check_csrf_mw: a POST, PUT or DELETE on a session must echo the
//     token in X-CSRF-Token (403 otherwise). A bearer header exempts the
//     request only when no session cookie comes with it, or when the
//     agent-token check accepts it.
//   - require_admin_mw: the owner or an admin passes; 401 without a
//     credential, 403 otherwise.
// Every refusal is a bare status with an empty body (the redirect adds
// only its Location). In single-user mode the login and CSRF-check layers
// pass everything on.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "http/router.hpp"
#include "user/profile.hpp"
#include "web/app_state.hpp"
#include "web/services/caller.hpp"

namespace skav::web {

http::Layer require_login_mw(SharedState state);
http::Layer issue_csrf_mw(SharedState state);
http::Layer check_csrf_mw(SharedState state);
http::Layer require_admin_mw(SharedState state);

// What the handlers of the routes that need a browser session get.
struct SessionCaller {
  std::string user_id;
  std::string session_id;
};
struct SessionRole {
  std::string user_id;
  std::string session_id;
  user::Role role;
};

// The live session of the cookie (renewed), else 401; agent tokens do not
// count.
tl::expected<SessionCaller, http::Response> require_session(const AppState& state, const http::Request& request);
// The same, then the user's profile (403 when it is missing or unreadable)
// and effective role. It refuses nobody for the role: the administration
// handlers do.
tl::expected<SessionRole, http::Response> session_user_role(const AppState& state, const http::Request& request);

// The caller of the request, if it carries a live session or an accepted
// agent token.
std::optional<Caller> current_caller(const AppState& state, const http::Request& request);
// The same; an unknown caller gets 401 INVALID_TOKEN.
tl::expected<Caller, http::Response> require_identity(const AppState& state, const http::Request& request);

struct Viewer;
// What the request's caller may see (viewer_for of the caller); in
// single-user mode no caller is looked for.
Viewer viewer_for(const AppState& state, const http::Request& request);

}  // namespace skav::web
