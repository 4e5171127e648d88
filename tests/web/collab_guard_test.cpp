// Collaborative mode keeps the rebinding guard: a Host other than the
// loopback names or the --hostname is refused before any route, and the
// owner's bootstrap link opens only on the server's machine.
#include <gtest/gtest.h>

#include <string>

#include "collab_fixture.hpp"

namespace skav::testing {
namespace {

using http::Method;

// Both tests hand requests straight to a built application through send(), with no socket, so
// Host, Origin and peer address are whatever the test says. The first runs a table of requests
// that all carry one reader's session cookie and its matching token, which leaves host and origin
// to decide the status. The second opens the bootstrap link from outside and at the machine, then
// looks at the session store and the link itself to see that nothing was changed.
struct Case {
  std::string label;
  std::string host;
  std::optional<std::string> origin;
  Method method;
  std::string path;
  int status;
};

TEST(CollabGuard, RefusesForeignHostsAndOriginsInCollaborativeMode) {
  CollabVault v;
  v.state->hostname = "wiki.example.org";
  const http::Router app = web::build_app(v.state, {});
  const std::string session = v.sign_in("reader-1");
  const std::string cookie = "skav_session=" + session;
  // The token is read from the session made just above, so cookie and token belong together and
  // the POST rows are not refused for want of one.
  const std::string token = *v.state->sessions->csrf_token(session);
  // In the fifth row the Host is the loopback name that passes in the third, so its 403 comes from
  // the Origin. The last row shows that an https origin matches a configured name given without a
  // scheme.
  const std::vector<Case> cases = {
      {"rebound name", "evil.com", std::nullopt, Method::Get, "/Public/", 403},
      {"rebound name with a port", "evil.com:3000", std::nullopt, Method::Get, "/Public/", 403},
      {"loopback", "127.0.0.1:3000", std::nullopt, Method::Get, "/Public/", 200},
      {"the configured name", "wiki.example.org", std::nullopt, Method::Get, "/Public/", 200},
      {"a foreign origin", "127.0.0.1:3000", "http://evil.com", Method::Post, "/api/index", 403},
      {"the configured origin", "wiki.example.org", "https://wiki.example.org", Method::Post, "/api/index", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<std::string, std::string>> h = {
        {"Host", c.host}, {"Cookie", cookie}, {"X-CSRF-Token", token}};
    // A row without an origin sends no Origin header at all, which is not the same as sending an
    // empty one.
    if (c.origin) h.emplace_back("Origin", *c.origin);
    const http::Response r = send(app, c.method, c.path, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("forbidden"), std::string::npos);
    }
  }
}

TEST(CollabGuard, TheBootstrapLinkIsOnlyForTheServersMachineAndItsGetMintsNothing) {
  CollabVault v;
  v.state->bootstrap = std::make_shared<web::BootstrapLink>(web::BootstrapLink::hash_of("link-token"));
  const http::Router app = web::build_app(v.state, {});
  auto bootstrap = [&](std::string host, std::string peer = "127.0.0.1:40000") {
    return send(app, Method::Get, "/auth/bootstrap?token=link-token", {{"Host", std::move(host)}}, std::move(peer));
  };
  const http::Response rebound = bootstrap("evil.com");
  EXPECT_EQ(rebound.status, 403);
  EXPECT_FALSE(rebound.headers.has("Set-Cookie"));
  const http::Response remote = bootstrap("127.0.0.1:3000", "192.0.2.7:5000");
  EXPECT_EQ(remote.status, 403);
  EXPECT_FALSE(remote.headers.has("Set-Cookie"));
  // At the machine, every opening shows the page and signs nobody in.
  for (const char* host : {"127.0.0.1:3000", "localhost:3000"}) {
    const http::Response shown = bootstrap(host);
    EXPECT_EQ(shown.status, 200) << shown.body;
    EXPECT_FALSE(shown.headers.has("Set-Cookie"));
  }
  // The fixture saves profiles but signs nobody in, so the store starts empty and zero covers all
  // four requests above.
  EXPECT_EQ(v.state->sessions->size(), 0u);
  // Opening the link does not spend it: after two pages shown, the same token still works.
  EXPECT_TRUE(v.state->bootstrap->live("link-token"));
}

}  // namespace
}  // namespace skav::testing
