/*
 * Works out which user a request speaks for and lets route layers and handlers act on the answer.
 * The session cookie is tried first and the bearer token second, both through the two small
 * lookups at the top, which the layers and the extractors share. A layer either calls `next` and
 * returns its answer or stops the request with a refusal of its own; the extractors hand the
 * refusal back as the error value. Roles come from the profile on disk, read again for each
 * request that needs one.
 */
#include "web/layers/sign_in.hpp"

#include <sys/stat.h>

#include "base/fs/fs.hpp"
#include "engine/sidebar.hpp"
#include "user/random.hpp"
#include "web/api.hpp"
#include "web/services/access.hpp"
#include "web/services/session.hpp"

namespace skav::web {

namespace {

bool state_changing(http::Method m) {
  return m == http::Method::Post || m == http::Method::Put || m == http::Method::Delete;
}

// `session_id` is written only when the store knows a user for the cookie, so a caller may rely on
// it once the result holds a value. The id is moved out after the lookup that still needs it.
std::optional<std::string> session_user_of(const AppState& state, const http::Request& request,
                                           std::string* session_id = nullptr) {
  if (!state.sessions) return std::nullopt;
  auto id = session_cookie_value(request.headers);
  if (!id) return std::nullopt;
  auto user = state.sessions->user(*id);
  if (user && session_id) *session_id = std::move(*id);
  return user;
}

std::optional<std::string> agent_user_of(const AppState& state, const http::Request& request) {
  auto token = bearer_token(request.headers);
  if (!token) return std::nullopt;
  return agent_token_user(*state.vault_root, *token);
}

// Follows symbolic links and counts folders too; a failure of stat for whatever reason reads as
// absent.
bool exists(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether a GET of /_static/<path> could be answered from the vault's own
// static folder, which only signed-in users may read. The theme's files
// (installed in the vault or built in) pass without a session. A path the
// static route refuses anyway needs one too: nothing is learnt from it.
bool static_needs_session(const AppState& state, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return true;
  // The folder tree names the vault's pages.
  if (path == engine::context::kSidebarTreeFile.substr(8)) return true;
  // Looks at the path one segment at a time. For "a/../b" it sees "a", then "..", and stops there;
  // a name such as "..a" is not a match, since the whole segment is compared. Without a slash
  // left, substr(0, npos) takes the rest as the last segment.
  for (std::string_view rest = path;;) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The theme is asked first, so a name found in both the theme and the vault's static folder
  // passes without a session. A name found in neither gives false as well.
  const std::string skav = *state.vault_root + "/.skav";
  if (!state.theme.empty() && fs::is_regular_file(skav + "/themes/" + state.theme + "/static/" + std::string(path)))
    return false;
  return exists(skav + "/static/" + std::string(path));
}

bool wants_html(const http::Request& request) {
  auto accept = http::visible_ascii(request.headers.get("Accept"));
  return accept && accept->find("text/html") != std::string_view::npos;
}

// The JSON routes answer their refusals in the envelope; the others with
// the bare status.
bool json_route(const http::Request& request) { return request.path.starts_with("/api/"); }

http::Response unknown_caller(const http::Request& request) {
  return json_route(request) ? invalid_token() : http::Response::empty(401);
}

// `code` and `message` reach the client only under /api/; elsewhere the 403 looks the same for
// every cause.
http::Response forged(const http::Request& request, std::string_view code, std::string_view message) {
  if (!json_route(request)) return http::Response::empty(403);
  return api_error(ErrorKind::Refused, code, message);
}

}  // namespace

http::Layer require_login_mw(SharedState state) {
  return [state](http::Request& request, http::Next next) {
    if (!state->collab) return next(request);
    if (session_user_of(*state, request) || agent_user_of(*state, request)) return next(request);
    if ((request.method == http::Method::Get || request.method == http::Method::Head) &&
        request.route == "/_static/{*path}" && !static_needs_session(*state, request.param("path").value_or("")))
      return next(request);
    // Asked before the kind of route is, so a request under /api/ whose Accept names text/html is
    // redirected too.
    if (wants_html(request)) {
      http::Response res(307);
      res.headers.set("Location", "/auth/login");
      return res;
    }
    return unknown_caller(request);
  };
}

http::Layer issue_csrf_mw(SharedState state) {
  return [state](http::Request& request, http::Next next) {
    // Both are read before the handler runs, because it may end the session. `token` can be set
    // only when `id` is, which makes the later use of `*id` valid.
    std::optional<std::string> token, id;
    if (state->sessions)
      if ((id = session_cookie_value(request.headers))) token = state->sessions->csrf_token(*id);
    http::Response res = next(request);
    // A session the request ended (signing out) gets no token back.
    if (token && state->sessions->csrf_token(*id)) {
      // `set` replaces a value the handler may have left, while `add` keeps the other cookies it
      // put in the answer.
      res.headers.set("x-csrf-token", *token);
      res.headers.add("Set-Cookie", csrf_cookie(*token, state->secure_cookies));
    }
    return res;
  };
}

http::Layer check_csrf_mw(SharedState state) {
  return [state](http::Request& request, http::Next next) {
    if (!state->collab || !state_changing(request.method)) return next(request);
    const auto session_id = session_cookie_value(request.headers);
    // An agent sends no cookie and holds no token; a bearer header beside a
    // browser's session cookie must prove itself, or any page script could
    // skip the check by adding one.
    if (bearer_token(request.headers) && (!session_id || agent_user_of(*state, request))) return next(request);
    if (!session_id) return forged(request, api_code::kCsrfMissing, "a session and its X-CSRF-Token are required");
    // A cookie whose session has no token, or a server without a session store, is answered just
    // like a request without a cookie.
    const auto expected = state->sessions ? state->sessions->csrf_token(*session_id) : std::nullopt;
    if (!expected) return forged(request, api_code::kCsrfMissing, "a session and its X-CSRF-Token are required");
    // An absent header and one with other than visible ASCII both become empty here, so they are
    // reported as missing and not as a mismatch.
    const std::string_view sent = http::visible_ascii(request.headers.get("X-CSRF-Token")).value_or("");
    if (sent.empty()) return forged(request, api_code::kCsrfMissing, "X-CSRF-Token header required");
    // Compared in constant time, so that the time taken does not tell how much of a guessed token
    // was right.
    if (!user::constant_time_eq(sent, *expected))
      return forged(request, api_code::kCsrfMismatch, "X-CSRF-Token does not match the session");
    return next(request);
  };
}

http::Layer require_admin_mw(SharedState state) {
  return [state](http::Request& request, http::Next next) {
    std::optional<std::string> user = session_user_of(*state, request);
    // The token counts only when the cookie gives no user: a signed-in user who is no admin gets
    // 403 even with an admin's agent token beside the cookie.
    if (!user) user = agent_user_of(*state, request);
    if (!user) return http::Response::empty(401);
    auto profile = user::load_profile(*state->vault_root, *user);
    // The outer test catches a profile that could not be read, the inner one a profile that is not
    // there. The caller is known by now, hence 403 and not 401.
    if (!profile || !*profile) return http::Response::empty(403);
    if ((*profile)->owner || user::effective_role(**profile, *state->vault_root) == user::Role::Admin)
      return next(request);
    return http::Response::empty(403);
  };
}

tl::expected<SessionCaller, http::Response> require_session(const AppState& state, const http::Request& request) {
  std::string session_id;
  auto user = session_user_of(state, request, &session_id);
  if (!user) return tl::unexpected(unknown_caller(request));
  return SessionCaller{std::move(*user), std::move(session_id)};
}

tl::expected<SessionRole, http::Response> session_user_role(const AppState& state, const http::Request& request) {
  auto caller = require_session(state, request);
  // Passes on the refusal of require_session unchanged, so its 401 keeps the form that fits the
  // route.
  if (!caller) return tl::unexpected(std::move(caller.error()));
  auto profile = user::load_profile(*state.vault_root, caller->user_id);
  if (!profile || !*profile) return tl::unexpected(http::Response::empty(403));
  const user::Role role = user::effective_role(**profile, *state.vault_root);
  return SessionRole{std::move(caller->user_id), std::move(caller->session_id), role};
}

std::optional<Caller> current_caller(const AppState& state, const http::Request& request) {
  // The flag tells the two credentials apart: false for a session, true for an agent token. With
  // both present the session wins.
  if (auto user = session_user_of(state, request)) return Caller{std::move(*user), false};
  if (auto user = agent_user_of(state, request)) return Caller{std::move(*user), true};
  return std::nullopt;
}

tl::expected<Caller, http::Response> require_identity(const AppState& state, const http::Request& request) {
  if (auto caller = current_caller(state, request)) return std::move(*caller);
  // Gives the same answer on every route, unlike require_session, whose form depends on the path.
  return tl::unexpected(invalid_token());
}

Viewer viewer_for(const AppState& state, const http::Request& request) {
  return viewer_for(state, state.collab ? current_caller(state, request) : std::nullopt);
}

}  // namespace skav::web
