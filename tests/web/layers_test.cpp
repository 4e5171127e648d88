// The application's layers in process: entity tags and 304, the content
// security policy, the loopback guard and the route table's answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/vault_index.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

#include "http/compression.hpp"
#include "web/app.hpp"
#include "web/layers/layers.hpp"

namespace skav::web {
namespace {

using http::Method;
using http::Request;
using http::Response;

// Test routes inside the application's three outer layers.
http::Router tagged_app() {
  // Each route differs from /page in one respect that may matter to the tag layer: the method, the
  // media type's spelling, the cache rule, a tag of its own, the status or the size. A test can
  // then pin each condition by itself.
  http::Router r;
  r.route(Method::Get, "/page", [](Request&) { return Response::html(200, "<p>page</p>"); });
  r.route(Method::Post, "/page", [](Request&) { return Response::html(200, "<p>page</p>"); });
  r.route(Method::Get, "/upper", [](Request&) {
    Response res = Response::html(200, "<p>x</p>");
    res.headers.set("Content-Type", "TEXT/HTML");
    return res;
  });
  r.route(Method::Get, "/nostore", [](Request&) {
    Response res = Response::html(200, "<p>x</p>");
    res.headers.set("Cache-Control", "private, no-store");
    return res;
  });
  r.route(Method::Get, "/own-tag", [](Request&) {
    Response res = Response::html(200, "<p>x</p>");
    res.headers.set("ETag", "\"mine\"");
    return res;
  });
  r.route(Method::Get, "/json", [](Request&) { return Response::json(200, "{}"); });
  r.route(Method::Get, "/missing", [](Request&) { return Response::html(404, "<p>no</p>"); });
  // The body is 11 MiB, large enough that the tag layer must pass it on without a tag.
  r.route(Method::Get, "/huge", [](Request&) { return Response::html(200, std::string(11 * 1024 * 1024, 'x')); });
  r.route(Method::Get, "/editor", [](Request&) {
    Response res = Response::html(200, "<p>editor</p>");
    res.headers.set("Content-Security-Policy", "default-src 'self'");
    return res;
  });
  r.layer(security_headers());
  r.layer(etag_mw());
  r.layer(http::compression());
  return r;
}

// Calls the router directly, without a socket. No header is sent unless the caller names it, not
// even Host, so tests of the full application have to pass one to get by the loopback guard.
Response get(const http::Router& app, std::string path, Method m = Method::Get,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request q;
  q.method = m;
  q.path = std::move(path);
  for (auto& [k, v] : headers) q.headers.set(k, v);
  return app.handle(q);
}

TEST(Etag, TagsHtmlPagesAndAnswersRevalidationWith304) {
  const http::Router app = tagged_app();
  Response first = get(app, "/page");
  // The expected tag is computed from the body text alone, so the layer must hash the page as the
  // handler wrote it, before any compression.
  const std::string tag = weak_etag("<p>page</p>");
  EXPECT_EQ(first.headers.get("ETag"), tag);
  // The 20 characters are W/ and two quotes, which make 4, and 16 more between the quotes.
  EXPECT_EQ(tag.size(), 20u);
  struct Case {
    std::string if_none_match;
    int status;
  };
  // A tag matches alone or anywhere in a comma-separated list, with stray spaces around it. A star
  // does not count as a match, nor does the same tag without its W/ prefix, so both get the full
  // page.
  const std::vector<Case> cases = {
      {tag, 304}, {"W/\"x\", " + tag, 304}, {"\"x\",  " + tag + " ", 304},
      {"*", 200}, {tag.substr(2), 200},     {"W/\"0000000000000000\"", 200},
  };
  for (const Case& c : cases) {
    Response r = get(app, "/page", Method::Get, {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    // The 304 must repeat the tag and the security policy, just as the full answer carries them.
    EXPECT_EQ(r.headers.get("ETag"), tag) << c.if_none_match;
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), kAppCsp) << c.if_none_match;
    EXPECT_FALSE(r.headers.has("Content-Length"));
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(Etag, LeavesOtherAnswersUntagged) {
  const http::Router app = tagged_app();
  struct Case {
    std::string path;
    Method method;
    std::optional<std::string> etag;
  };
  // The first two rows ask for the page that does get a tag on GET, so the method alone decides
  // there. A handler's own tag must survive unchanged, and the other rows must have no ETag header
  // at all.
  const std::vector<Case> cases = {
      {"/page", Method::Head, std::nullopt},   {"/page", Method::Post, std::nullopt},
      {"/upper", Method::Get, std::nullopt},   {"/nostore", Method::Get, std::nullopt},
      {"/own-tag", Method::Get, "\"mine\""},   {"/json", Method::Get, std::nullopt},
      {"/missing", Method::Get, std::nullopt}, {"/huge", Method::Get, std::nullopt},
  };
  for (const Case& c : cases) {
    Response r = get(app, c.path, c.method);
    auto etag = r.headers.get("ETag");
    // The header's value is copied into a string so that it can be compared with the expected
    // optional, where nullopt stands for an absent header.
    EXPECT_EQ(etag ? std::optional<std::string>(std::string(*etag)) : std::nullopt, c.etag) << c.path;
  }
  // The long page goes out whole.
  EXPECT_EQ(get(app, "/huge").body.size(), 11u * 1024 * 1024);
  // A changed body must change the tag. With equal tags a browser would get a 304 and go on
  // showing the old page.
  EXPECT_NE(weak_etag("<p>page</p>"), weak_etag("<p>page!</p>"));
}

TEST(SecurityHeaders, KeepAPolicyOfTheAnswersOwn) {
  const http::Router app = tagged_app();
  EXPECT_EQ(get(app, "/editor").headers.get("Content-Security-Policy"), "default-src 'self'");
  // No route matches this path, so the router's own answer must carry the default policy as well.
  EXPECT_EQ(get(app, "/nowhere").headers.get("Content-Security-Policy"), kAppCsp);
  EXPECT_EQ(kAppCsp,
            "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:; "
            "font-src 'self'; frame-ancestors 'none'");
}

// The state has a port but no index and no vault root, so it suits routes that answer before they
// need a vault. The port is also the one an Origin header is compared with in the guard's test.
SharedState single_user() {
  auto s = std::make_shared<AppState>();
  s->port = 3000;
  return s;
}

TEST(Routes, EveryRouteOfTheTableAnswersAndOtherMethods405) {
  const http::Router app = build_app(single_user(), nullptr);
  std::size_t tried = 0;
  const RouteSet routes = app_routes(single_user(), nullptr);
  for (const Route& route : routes.all()) {
    std::string path(route.path);
    // Puts a concrete x/y in place of a capture, so /ws/edit/{*slug} is requested as /ws/edit/x/y.
    // A path without captures is left as it is.
    for (const char* capture : {"{*slug}", "{*path}", "{name}"})
      if (auto at = path.find(capture); at != std::string::npos) path.replace(at, std::string(capture).size(), "x/y");
    // The administrators' door asks for a signed-in administrator in every
    // mode; single-user mode has nobody signed in. The socket needs the
    // live-editing stores, which this state lacks. The other routes answer
    // from a vault, which the serve tests give them.
    const bool admin = route.area == Area::admin;
    // Skips the routes that need a vault; the count after the loop shows that the filter did not
    // skip too much.
    if (!admin && route.path != "/ws/edit/{*slug}") continue;
    ++tried;
    Response r = get(app, path, route.method, {{"Host", "localhost:3000"}});
    EXPECT_EQ(r.status, admin ? 401 : 501) << http::method_name(route.method) << " " << route.path;
    EXPECT_EQ(r.body, admin ? "" : "not available yet");
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), kAppCsp);
  }
  // Counts the administrators' routes and the socket together. Adding or removing one of them
  // changes this number, and without it an empty table would pass.
  EXPECT_EQ(tried, 6u);
  struct Case {
    Method method;
    std::string path;
    std::string allow;
  };
  // HEAD is offered wherever GET is. The rows for /api/ws/ticket and /help also show that a fixed
  // path wins over the page route, which takes GET and PUT: the first refuses GET, and the second
  // does not offer PUT.
  const std::vector<Case> refused = {
      {Method::Post, "/", "GET,HEAD"},
      {Method::Delete, "/some/page", "GET,HEAD,PUT"},
      {Method::Get, "/api/ws/ticket", "POST"},
      {Method::Delete, "/help", "GET,HEAD"},
  };
  for (const Case& c : refused) {
    Response r = get(app, c.path, c.method, {{"Host", "localhost:3000"}});
    EXPECT_EQ(r.status, 405) << c.path;
    EXPECT_EQ(r.headers.get("Allow"), c.allow) << c.path;
  }
}

TEST(LoopbackGuard, RefusesOtherHostsAndForeignOrigins) {
  // A request that passes the guard meets the page API over an empty vault.
  auto s = std::make_shared<AppState>(*single_user());
  // The index is built over a vault with no pages, so a request for any page ends in 404. That
  // status therefore means the guard let the request through, and 403 means it did not.
  s->index = std::make_shared<IndexLock>(
      std::make_shared<const engine::VaultIndex>(std::make_shared<const vault::LoadedVault>()));
  // Declared before the application, so the directory is still there for as long as the
  // application can use its path.
  const testing::TempDir empty;
  s->vault_root = std::make_shared<const std::string>(empty.path());
  const http::Router app = build_app(s, nullptr);
  struct Case {
    Method method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The whole host name must match, in either case, so localhost.example.org fails. The port in
  // Host may be any number, as 8080 shows, but 3000x is refused, and so is a request without Host.
  // On PUT an Origin must name the served port, so 3001 fails while no Origin at all passes. On
  // GET the Origin is not looked at.
  const std::vector<Case> cases = {
      {Method::Get, {{"Host", "localhost:3000"}}, 404},
      {Method::Get, {{"Host", "LOCALHOST"}}, 404},
      {Method::Get, {{"Host", "127.0.0.1:8080"}}, 404},
      {Method::Get, {{"Host", "[::1]:3000"}}, 404},
      {Method::Get, {{"Host", "evil.example.org"}}, 403},
      {Method::Get, {{"Host", "localhost.example.org"}}, 403},
      {Method::Get, {{"Host", "127.0.0.1.example.org:80"}}, 403},
      {Method::Get, {{"Host", "localhost:3000x"}}, 403},
      {Method::Get, {}, 403},
      {Method::Put, {{"Host", "localhost:3000"}, {"Origin", "http://localhost:3000"}}, 404},
      {Method::Put, {{"Host", "localhost:3000"}, {"Origin", "http://evil.example.org"}}, 403},
      {Method::Put, {{"Host", "localhost:3000"}, {"Origin", "http://localhost:3001"}}, 403},
      {Method::Put, {{"Host", "localhost:3000"}}, 404},
      {Method::Get, {{"Host", "localhost:3000"}, {"Origin", "http://evil.example.org"}}, 404},
  };
  for (const Case& c : cases) {
    Response r = get(app, "/api/pages/some/page", c.method, c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "(no host)" : c.headers.front().second);
    // A refusal from the guard must still pass through the layer that adds the policy.
    if (c.status == 403) {
      EXPECT_EQ(r.headers.get("Content-Security-Policy"), kAppCsp);
    }
  }
  // The guard stands in front of the ordinary pages too, not just the API, and its answer is this
  // plain text.
  EXPECT_EQ(get(app, "/", Method::Get, {{"Host", "evil.example.org"}}).body, "forbidden host");
}

}  // namespace
}  // namespace skav::web
