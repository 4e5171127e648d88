// The route layers of collaborative mode over the real route table: who is
// let in, who is sent to sign in, the anti-forgery token's issue and
// check, the administrators' door and the sign-in router's rate limit.
#include "web/layers/sign_in.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "web/layers/layers.hpp"

namespace skav::web {
namespace {

using http::Method;
using testing::CollabVault;
using testing::send;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The request side of the cookie: a bare name and value, without the attributes that Set-Cookie
// carries.
std::string cookie(const std::string& session) { return "skav_session=" + session; }

// The rescan is built: its 200 says the request passed every layer.
constexpr int kRescanned = 200;

// What separates a browser from a script is an Accept header that names text/html. With it the
// answer is a 307 to the sign-in page, without it a 401.
TEST(SignIn, WithoutACredentialBrowsersAreSentToSignInAndScriptsRefused) {
  CollabVault v;
  const http::Router app = build_app(v.state, {});
  struct Case {
    Method method;
    const char* path;
    Headers headers;
    int status;
  };
  // The media type is matched by case, so "TEXT/HTML" counts as a script. The method makes no
  // difference, since a POST that accepts HTML is redirected as well. A bearer token that does not
  // verify is treated like no credential.
  const std::vector<Case> cases = {
      {Method::Get, "/Public/", {{"Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8"}}, 307},
      {Method::Get, "/_admin/invite", {{"Accept", "text/html"}}, 307},
      {Method::Get, "/api/pages", {{"Accept", "application/json"}}, 401},
      {Method::Get, "/api/pages", {}, 401},
      {Method::Get, "/Public/", {{"Accept", "TEXT/HTML"}}, 401},
      {Method::Post, "/api/index", {{"Accept", "text/html"}}, 307},
      {Method::Get, "/api/pages", {{"Authorization", "Bearer junk"}}, 401},
      {Method::Get, "/api/pages", {{"Cookie", "skav_session=" + std::string(64, '0')}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const http::Response r = send(app, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    // A script asking the API is told in the envelope; a page asked for is
    // answered bare.
    if (c.status == 401 && std::string_view(c.path).starts_with("/api/")) {
      EXPECT_EQ(r.body,
                R"({"ok":false,"error":{"code":"INVALID_TOKEN","message":"valid session or agent token required"}})");
    } else {
      // This branch covers the redirects as well as the bare 401 of a page.
      EXPECT_TRUE(r.body.empty());
    }
    // The layer that adds the policy header also covers answers that never reach a route.
    EXPECT_TRUE(r.headers.has("Content-Security-Policy"));
    // Comparing with an empty optional also proves that a 401 carries no Location.
    EXPECT_EQ(r.headers.get("Location"),
              c.status == 307 ? std::optional<std::string_view>("/auth/login") : std::nullopt);
  }
}

TEST(SignIn, ALiveSessionOrAnAcceptedAgentTokenPasses) {
  CollabVault v;
  const http::Router app = build_app(v.state, {});
  const std::string session = v.sign_in("reader-1");
  const std::string token = CollabVault::agent_token(testing::kReaderPhrase, "reader-1");
  // Past the layers, the page API lists the reader's pages.
  constexpr int kListed = 200;
  EXPECT_EQ(send(app, Method::Get, "/api/pages", {{"Cookie", cookie(session)}}).status, kListed);
  EXPECT_EQ(send(app, Method::Get, "/api/pages", {{"Authorization", "Bearer " + token}}).status, kListed);
  // A session past its idle bound no longer counts, but a valid token beside it does.
  v.clock.advance(std::chrono::seconds(1801));
  // 1801 s is one second past the idle bound of 1800 s, counted from the successful request above.
  EXPECT_EQ(send(app, Method::Get, "/api/pages", {{"Cookie", cookie(session)}}).status, 401);
  // The first session has already been refused once. This one expires without being looked up, so
  // the request below is the first to find it expired, and the token must still carry it through.
  const std::string stale = v.sign_in("reader-1");
  v.clock.advance(std::chrono::seconds(1801));
  EXPECT_EQ(
      send(app, Method::Get, "/api/pages", {{"Cookie", cookie(stale)}, {"Authorization", "Bearer " + token}}).status,
      kListed);
}

// Three files are set up: one only in the vault's static folder, one in the theme's, and one in
// the vault's under the same name as the theme's. The last must not turn an open theme file into a
// private one or the other way round.
TEST(SignIn, StaticThemeFilesNeedNoSessionButTheVaultsOwnDo) {
  CollabVault v;
  v.vault.write(".skav/static/private.css", "body{}");
  v.vault.write(".skav/themes/default/static/theme.css", "body{}");
  v.vault.write(".skav/static/theme.css", "shadowed by the theme's own file");
  const http::Router app = build_app(v.state, {});
  // The cases separate two refusals. A 404 means the name was let through as a theme file but the
  // theme lacks it, while a 401 means the sign-in layer stopped the request. A path with ".." in
  // it does not get round the sign-in either.
  struct Case {
    Method method;
    const char* path;
    int status;
  };
  // The theme's own files are served; one it lacks is a plain 404.
  for (const Case& c :
       {Case{Method::Get, "/_static/theme.css", 200}, Case{Method::Head, "/_static/app.js", 404},
        Case{Method::Get, "/_static/private.css", 401}, Case{Method::Get, "/_static/a/../private.css", 401},
        Case{Method::Get, "/_static/sidebar-tree.js", 401}}) {
    EXPECT_EQ(send(app, c.method, c.path).status, c.status) << c.path;
  }
  const std::string session = v.sign_in("reader-1");
  EXPECT_EQ(send(app, Method::Get, "/_static/private.css", {{"Cookie", cookie(session)}}).status, 200);
  // This script is not written to the vault above, so the same request that got 401 without a
  // session is now served from elsewhere.
  EXPECT_EQ(send(app, Method::Get, "/_static/sidebar-tree.js", {{"Cookie", cookie(session)}}).status, 200);
}

// The token travels twice on each answer, in the x-csrf-token header and in the skav_csrf cookie,
// and both must equal the one the store keeps for the session.
TEST(Csrf, EveryAnswerOnALiveSessionCarriesItsToken) {
  CollabVault v;
  const http::Router app = build_app(v.state, {});
  const std::string session = v.sign_in("reader-1");
  const std::string token = *v.state->sessions->csrf_token(session);
  // Two of the three requests are refused: the POST sends no token and the reader is no
  // administrator. Refusals must carry the token too, so that a client can pick it up and try
  // again.
  for (const auto& [method, path] : std::vector<std::pair<Method, const char*>>{
           {Method::Get, "/api/pages"}, {Method::Post, "/api/index"}, {Method::Get, "/_admin/invite"}}) {
    SCOPED_TRACE(path);
    const http::Response r = send(app, method, path, {{"Cookie", cookie(session)}});
    // A redirect would mean that the session was not recognised.
    EXPECT_NE(r.status, 307);
    EXPECT_EQ(r.headers.get("x-csrf-token"), token);
    // Every Set-Cookie field is collected, because comparing the whole list also proves that there
    // is exactly one.
    std::vector<std::string> cookies;
    for (const auto& f : r.headers.fields())
      if (http::iequals(f.name, "Set-Cookie")) cookies.push_back(f.value);
    EXPECT_EQ(cookies, std::vector<std::string>{"skav_csrf=" + token + "; Path=/; SameSite=Strict"});
  }
  // The flag changes after the router was built, and the next answer must already follow it: the
  // state is read at each request.
  v.state->secure_cookies = true;
  const http::Response secure = send(app, Method::Get, "/api/pages", {{"Cookie", cookie(session)}});
  EXPECT_EQ(secure.headers.get("Set-Cookie"), "skav_csrf=" + token + "; Path=/; SameSite=Strict; Secure");
}

// The check binds requests that change something and rest on the session cookie. A browser
// attaches a cookie by itself, whereas the echoed header has to be added by a script.
TEST(Csrf, StateChangingRequestsOnASessionMustEchoTheToken) {
  CollabVault v;
  const http::Router app = build_app(v.state, {});
  const std::string session = v.sign_in("reader-1");
  const std::string token = *v.state->sessions->csrf_token(session);
  std::string near = token;
  // The replacement always differs from the old character and stays a hex digit, so the token
  // keeps its length and form and is wrong in just one place.
  near[10] = near[10] == 'a' ? 'b' : 'a';
  const std::string agent = CollabVault::agent_token(testing::kReaderPhrase, "reader-1");
  // Not a real status but a marker for the table: the edit gate and the token check both answer
  // 403, and only the body tells them apart.
  constexpr int kEditGate = 4031;  // 403 with the gate's ACL_DENIED body
  struct Case {
    const char* name;
    Method method;
    const char* path;
    Headers headers;
    int status;
  };
  // The header name matches in any case. An agent token lifts the need for the echo only if it
  // verifies, even with a session cookie beside it; a junk one does not, and neither does an
  // Upgrade header. GET is exempt.
  const std::vector<Case> cases = {
      {"no token", Method::Post, "/api/index", {{"Cookie", cookie(session)}}, 403},
      {"one character off", Method::Post, "/api/index", {{"Cookie", cookie(session)}, {"X-CSRF-Token", near}}, 403},
      {"shorter", Method::Post, "/api/index", {{"Cookie", cookie(session)}, {"X-CSRF-Token", token.substr(1)}}, 403},
      {"the token", Method::Post, "/api/index", {{"Cookie", cookie(session)}, {"x-csrf-token", token}}, kRescanned},
      {"PUT without it", Method::Put, "/Public", {{"Cookie", cookie(session)}}, 403},
      // Past the check, the edit gate refuses the reader with its own JSON answer.
      {"DELETE with it",
       Method::Delete,
       "/api/pages/Public",
       {{"Cookie", cookie(session)}, {"X-CSRF-Token", token}},
       kEditGate},
      {"junk bearer beside the session",
       Method::Post,
       "/api/index",
       {{"Cookie", cookie(session)}, {"Authorization", "Bearer junk"}},
       403},
      {"websocket upgrade header",
       Method::Post,
       "/api/index",
       {{"Cookie", cookie(session)}, {"Upgrade", "websocket"}},
       403},
      {"an agent without a cookie", Method::Post, "/api/index", {{"Authorization", "Bearer " + agent}}, kRescanned},
      {"an accepted agent beside the session",
       Method::Post,
       "/api/index",
       {{"Cookie", cookie(session)}, {"Authorization", "Bearer " + agent}},
       kRescanned},
      {"GET needs no token", Method::Get, "/api/pages", {{"Cookie", cookie(session)}}, 200},
  };
  for (const Case& c : cases) {
    const http::Response r = send(app, c.method, c.path, c.headers);
    if (c.status == kEditGate) {
      EXPECT_EQ(r.status, 403) << c.name;
      EXPECT_NE(r.body.find("ACL_DENIED"), std::string::npos) << c.name;
      // The marker 4031 would never equal a real status, so this case must skip the comparisons
      // below.
      continue;
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != 403) continue;
    // The API is told in the envelope; the save route answers bare.
    if (std::string_view(c.path).starts_with("/api/")) {
      // Only the start of the code is compared, so the check holds for any code beginning that
      // way, whether the token was absent, altered or too short.
      EXPECT_NE(r.body.find(R"("code":"CSRF_M)"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(r.body.empty()) << c.name;
    }
  }
}

// With collaboration off, a POST with neither session nor token reaches the rescan.
TEST(Csrf, SingleUserModePassesEverything) {
  CollabVault v;
  v.state->collab = false;
  const http::Router app = build_app(v.state, {});
  EXPECT_EQ(send(app, Method::Post, "/api/index", {{"Host", "localhost"}}).status, kRescanned);
  // The layers let this through as well, but the page itself asks for a browser session, and there
  // is none.
  EXPECT_EQ(send(app, Method::Get, "/_admin/invite", {{"Host", "localhost"}}).status, 401);
}

TEST(Admin, OnlyTheOwnerAndAdminsPass) {
  CollabVault v;
  const http::Router app = build_app(v.state, {});
  struct Case {
    const char* user;
    int status;
  };
  // Past the door the page renders, and a POST without a body is refused
  // for its missing JSON type (415).
  struct Case2 {
    const char* user;
    int page;
    int post;
  };
  // The POST sends the right token, so the reader's 403 comes from the administrators' door and
  // not from the anti-forgery check. For the other two, 415 is proof that they got past both.
  for (const Case2& c : {Case2{"owner-1", 200, 415}, Case2{"admin-1", 200, 415}, Case2{"reader-1", 403, 403}}) {
    const std::string session = v.sign_in(c.user);
    const std::string token = *v.state->sessions->csrf_token(session);
    EXPECT_EQ(send(app, Method::Get, "/_admin/invite", {{"Cookie", cookie(session)}}).status, c.page) << c.user;
    EXPECT_EQ(
        send(app, Method::Post, "/_admin/permissions", {{"Cookie", cookie(session)}, {"X-CSRF-Token", token}}).status,
        c.post)
        << c.user;
  }
  // An agent token of the owner passes the door, but the pages want a
  // browser session (401); a session whose profile is gone is refused.
  const std::string owner_token = CollabVault::agent_token(testing::kOwnerPhrase, "owner-1");
  EXPECT_EQ(send(app, Method::Get, "/_admin/invite", {{"Authorization", "Bearer " + owner_token}}).status, 401);
  // Signing in here needs no profile, so this session is live but its user has none. The answer is
  // 403 and not 401, because the caller is known but holds no role.
  const std::string ghost = v.sign_in("ghost");
  EXPECT_EQ(send(app, Method::Get, "/_admin/invite", {{"Cookie", cookie(ghost)}}).status, 403);
}

// The helpers are called directly on hand-made requests, without router or layers, so each refusal
// below is their own. A failed call carries the finished response as its error.
TEST(Extractors, SessionsOnlyAndTheRoleOfTheProfile) {
  CollabVault v;
  const std::string session = v.sign_in("admin-1");
  http::Request q;
  q.headers.set("Cookie", cookie(session));
  auto s = require_session(*v.state, q);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_id, "admin-1");
  EXPECT_EQ(s->session_id, session);
  // The role comes from the user's profile in the vault; the session supplies only the user id.
  auto role = session_user_role(*v.state, q);
  ASSERT_TRUE(role);
  EXPECT_EQ(role->role, user::Role::Admin);

  // The token is a valid one, yet both session helpers refuse it. Only require_identity takes
  // either credential, and it marks the caller as an agent.
  http::Request agent;
  agent.headers.set("Authorization", "Bearer " + CollabVault::agent_token(testing::kAdminPhrase, "admin-1"));
  EXPECT_EQ(require_session(*v.state, agent).error().status, 401);
  EXPECT_EQ(session_user_role(*v.state, agent).error().status, 401);
  auto caller = require_identity(*v.state, agent);
  ASSERT_TRUE(caller);
  EXPECT_TRUE(caller->agent);

  http::Request ghost;
  ghost.headers.set("Cookie", cookie(v.sign_in("ghost")));
  EXPECT_EQ(session_user_role(*v.state, ghost).error().status, 403);
  // The response is copied out, as the result that holds it is a temporary gone at the end of the
  // statement.
  const http::Response unknown = require_identity(*v.state, http::Request{}).error();
  EXPECT_EQ(unknown.status, 401);
  EXPECT_NE(unknown.body.find("INVALID_TOKEN"), std::string::npos);
}

// Only POSTs to the sign-in router use up the allowance, and they do so even when the route then
// refuses them. The 40 page views come first to show that they leave all 30 attempts free.
TEST(RateLimit, TheSignInRouterAdmits30AttemptsPerAddressIn900Seconds) {
  CollabVault v;
  const http::Router app = build_app(v.state, {});
  // Page views are no attempts: the sign-in pages open any number of times.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(send(app, Method::Get, "/auth/login").status, 200) << i;
  // The form without its type is 415, and counts.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(send(app, Method::Post, "/auth/accept").status, 415) << i;
  // This is the 31st attempt. The count goes by address, so naming a port does not open a new
  // allowance.
  const http::Response refused = send(app, Method::Post, "/auth/accept", {}, "127.0.0.1:40001");
  EXPECT_EQ(refused.status, 429);
  // Retry-After is in seconds and gives the full window.
  EXPECT_EQ(refused.headers.get("Retry-After"), "900");
  EXPECT_EQ(refused.body, "rate limit exceeded");
  // Even an address that is over the limit can still open the sign-in page.
  EXPECT_EQ(send(app, Method::Get, "/auth/login").status, 200);
  // Another address passes the layer.
  EXPECT_EQ(send(app, Method::Post, "/auth/accept", {}, "127.0.0.2:40000").status, 415);
  // The main router does not count.
  EXPECT_EQ(send(app, Method::Get, "/api/pages").status, 401);
}

}  // namespace
}  // namespace skav::web
