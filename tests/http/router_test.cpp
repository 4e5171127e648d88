// The router and the server together, in process: matching, methods,
// HEAD, layers, failures of handlers and the framework's limits.
#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/router.hpp"
#include "http/test_server.hpp"

namespace skav::testing {
namespace {

using http::Method;
using http::Request;
using http::Response;

Response says(std::string what) { return Response::text(200, std::move(what)); }

// The routes shared by the tests below. "/{*path}" fits nearly any path, and "/boom" is added
// after it, so the table also depends on fixed paths winning whatever the order of registration.
// "/help" and "/help/" are two separate routes.
http::Router table() {
  http::Router r;
  r.route(Method::Get, "/", [](Request&) { return says("home"); });
  auto help = [](Request&) { return says("help"); };
  r.route(Method::Get, "/help", help);
  r.route(Method::Get, "/help/", help);
  r.route(Method::Get, "/api/search", [](Request&) { return says("search"); });
  r.route(Method::Get, "/api/pages/{*slug}", [](Request& q) { return says("page:" + std::string(*q.param("slug"))); });
  r.route(Method::Put, "/api/pages/{*slug}", [](Request&) { return says("put"); });
  r.route(Method::Get, "/api/history/page/{name}",
          [](Request& q) { return says("hist:" + std::string(*q.param("name"))); });
  r.route(Method::Get, "/{*path}", [](Request& q) { return says("view:" + std::string(*q.param("path"))); },
          {.blocking = true});
  r.route(Method::Put, "/{*path}", [](Request&) { return says("write"); });
  // The message has to reach the log but not the client, which gets "internal error" instead.
  r.route(Method::Get, "/boom", [](Request&) -> Response { throw std::runtime_error("secret detail"); });
  r.route(Method::Post, "/echo", [](Request& q) { return says(q.body); });
  return r;
}

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;
  // Left empty, the Allow header is not checked for the row.
  std::string allow = {};
};

TEST(Router, MatchesFixedPathsBeforeCapturesAndAnswersOtherMethodsWith405) {
  TestServer server(table());
  // DELETE /a/b fits "/{*path}" alone, which has GET and PUT, and HEAD comes with GET. POST / gets
  // "GET,HEAD" without PUT, since the fixed path decides and the capture's methods are not mixed
  // in. "/api/pages/" leaves nothing for slug, so that route does not match and "/{*path}" takes
  // it. Captures are percent-decoded, as in "a/b c", and paths that decode to a NUL or to invalid
  // UTF-8 (FF, or C0 AF) get 404.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "home"},
      {"POST", "/", 405, "", "GET,HEAD"},
      {"DELETE", "/a/b", 405, "", "GET,HEAD,PUT"},
      {"GET", "/help", 200, "help"},
      {"GET", "/help/", 200, "help"},
      {"GET", "/api/search", 200, "search"},
      {"POST", "/api/search", 405, "", "GET,HEAD"},
      {"GET", "/api/pages/a/b%20c", 200, "page:a/b c"},
      {"GET", "/api/pages/", 200, "view:api/pages/"},
      {"GET", "/api/history/page/Home", 200, "hist:Home"},
      {"GET", "/some/page", 200, "view:some/page"},
      {"PUT", "/some/page", 200, "write"},
      {"GET", "/a%00b", 404, ""},
      {"GET", "/a%FFb", 404, ""},
      {"GET", "/_static/%C0%AF", 404, ""},
      {"GET", "/boom", 500, "internal error"},
  };
  for (const Case& c : cases) {
    // A new connection for each row keeps one answer from affecting the next.
    Conn conn(server.port());
    auto r = conn.roundtrip(c.method + " " + c.target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    if (!c.allow.empty()) {
      EXPECT_EQ(r->header("allow").value_or(""), c.allow) << c.target;
    }
  }
}

// A blocking route's requests go to the pool unless its quick function
// answers them from memory; other routes never do. The quick answer is the
// one served, in the handler's place.
TEST(Router, AQuickRequestOfABlockingRouteStaysOnTheSocketThread) {
  http::Router r;
  r.route(Method::Get, "/files/{*path}", [](Request&) { return says("file"); },
          {.blocking = true, .quick = [](Request& q) -> std::optional<Response> {
             // The captures are already filled in when the quick function runs, so it can decide
             // by path.
             if (q.param("path") == "built-in.css") return says("from memory");
             return std::nullopt;
           }});
  r.route(Method::Get, "/plain", [](Request&) { return says("plain"); });
  struct Row {
    std::string path;
    bool blocking;
    std::string body;
  };
  const std::vector<Row> cases = {
      {"/files/built-in.css", false, "from memory"}, {"/files/on-disk.css", true, "file"}, {"/plain", false, "plain"}};
  for (const Row& row : cases) {
    Request q;
    q.path = row.path;
    // Both calls must get the same request: prepare matches the route and settles the thread, and
    // handle then carries out that plan. "/files/built-in.css" and "/files/on-disk.css" share a
    // route, so their different blocking values can come only from the quick function.
    http::Router::Plan plan = r.prepare(q);
    EXPECT_EQ(plan.blocking, row.blocking) << row.path;
    EXPECT_EQ(r.handle(q, plan).body, row.body) << row.path;
  }
}

// Whichever thread answers, each layer sees a request of a quick route
// once: one the quick function answers, and one it declines to the pool,
// whose handler gets what the function left it.
TEST(Router, AQuickRoutesLayersRunOncePerRequestOnTheThreadThatAnswers) {
  // Written by the server's threads and read by the test's; mu guards all the fields.
  struct Seen {
    std::mutex mu;
    int outer = 0, route = 0, quick = 0, handler = 0;
    std::thread::id layer_thread, handler_thread;
  };
  // The lambdas hold copies of this pointer, so the counters live as long as the router that has
  // them.
  auto seen = std::make_shared<Seen>();
  http::Router r;
  r.route(Method::Post, "/rpc",
          [seen](Request& q) {
            std::lock_guard lock(seen->mu);
            ++seen->handler;
            seen->handler_thread = std::this_thread::get_id();
            // The pointer form of any_cast gives null for an empty or differently typed value
            // instead of throwing, so a lost value shows up as "nothing carried" in the answer.
            const auto* carried = std::any_cast<std::string>(&q.carried);
            return says("pool:" + (carried ? *carried : std::string("nothing carried")));
          },
          {.blocking = true, .quick = [seen](Request& q) -> std::optional<Response> {
             std::lock_guard lock(seen->mu);
             ++seen->quick;
             if (q.body == "at hand") return says("quick");
             // Set before declining, so that the handler finds it on the same request: "a search"
             // becomes "parsed a search" and is answered as "pool:parsed a search".
             q.carried = std::string("parsed " + q.body);
             return std::nullopt;
           }});
  // Counts as a rate limit would.
  r.route_layer([seen](Request& q, http::Next next) {
    {
      // The lock must be released before next(q): the quick function and the handler take the same
      // mutex further in, and a std::mutex locked again by its own thread would hang.
      std::lock_guard lock(seen->mu);
      ++seen->route;
      seen->layer_thread = std::this_thread::get_id();
    }
    return next(q);
  });
  r.layer([seen](Request& q, http::Next next) {
    {
      std::lock_guard lock(seen->mu);
      ++seen->outer;
    }
    return next(q);
  });
  TestServer server(std::move(r));
  struct Row {
    std::string body;
    std::string answer;
    int handler;
  };
  for (const Row& row : {Row{"at hand", "quick", 0}, Row{"a search", "pool:parsed a search", 1}}) {
    {
      std::lock_guard lock(seen->mu);
      // Reset for each row, so that the checks below count a single request.
      seen->outer = seen->route = seen->quick = seen->handler = 0;
    }
    Conn conn(server.port());
    auto res =
        conn.roundtrip("POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(row.body.size()) +
                       "\r\n\r\n" + row.body);
    ASSERT_TRUE(res) << row.body;
    EXPECT_EQ(res->body, row.answer);
    // Taken after the answer has arrived, when the layers and handlers have done their counting.
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->quick, 1) << row.body;
    EXPECT_EQ(seen->outer, 1) << row.body;
    EXPECT_EQ(seen->route, 1) << row.body;
    EXPECT_EQ(seen->handler, row.handler) << row.body;
    // When the quick function answers, the handler does not run and handler_thread tells nothing
    // about this request, so the threads are compared only for the declined one.
    if (row.handler) {
      EXPECT_EQ(seen->layer_thread, seen->handler_thread);
    }
  }
}

TEST(Router, HeadIsGetWithoutTheBody) {
  TestServer server(table());
  Conn conn(server.port());
  auto get = conn.roundtrip("GET /some/page HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The true makes the client stop at the blank line. The head announces the length of the GET
  // body, and waiting for those bytes would run into the time limit.
  auto head = conn.roundtrip("HEAD /some/page HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), get->header("content-length"));
  EXPECT_EQ(head->header("content-type"), get->header("content-type"));
  // The connection stays usable: no body bytes were left behind.
  auto again = conn.roundtrip("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "home");
}

TEST(Router, RouteLayersWrapOnlyTheRoutesPresentAndOuterLayersEverything) {
  // Captured by reference and left without a lock, because handle runs the layers and handlers on
  // this thread.
  std::vector<std::string> seen;
  http::Router inner;
  inner.route(Method::Get, "/a", [&](Request&) {
    seen.push_back("a");
    return says("a");
  });
  inner.route_layer([&](Request& q, http::Next next) {
    seen.push_back("first");
    return next(q);
  });
  inner.route_layer([&](Request& q, http::Next next) {
    seen.push_back("second");
    return next(q);
  });
  // Added after both route layers, so neither of them wraps it.
  inner.route(Method::Get, "/b", [&](Request&) {
    seen.push_back("b");
    return says("b");
  });
  http::Router app;
  // The merged routes keep the layers they were given in inner.
  app.merge(std::move(inner));
  app.layer([&](Request& q, http::Next next) {
    Response r = next(q);
    r.headers.set("X-Outer", "1");
    return r;
  });
  Request a;
  a.path = "/a";
  Response ra = app.handle(a);
  // The route layer added last is the outermost: "second" runs first, then "first", then the
  // handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "first", "a"}));
  seen.clear();
  Request b;
  b.path = "/b";
  app.handle(b);
  EXPECT_EQ(seen, (std::vector<std::string>{"b"}));
  Request missing;
  // "/a" has no POST route, so the router itself answers with 405, and the outer layer still gets
  // to set its header on that answer.
  missing.method = Method::Post;
  missing.path = "/a";
  Response rm = app.handle(missing);
  EXPECT_EQ(rm.status, 405);
  EXPECT_EQ(rm.headers.get("X-Outer"), "1");
  EXPECT_EQ(ra.headers.get("X-Outer"), "1");
}

TEST(Router, AHandlerFailureIsReportedOnceAndHidden) {
  std::vector<std::string> lines;
  http::Router r = table();
  // The view is copied into a string, so the text can be read after the callback has returned.
  r.log([&](std::string_view line) { lines.emplace_back(line); });
  Request q;
  q.path = "/boom";
  Response res = r.handle(q);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "internal error");
  // Exactly one line, and an assertion because the next check indexes it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("secret detail"), std::string::npos);
}

TEST(Server, RefusesOversizedHeadersAndBodies) {
  TestServer server(table());
  {
    Conn conn(server.port());
    auto r = conn.roundtrip("GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  {
    Conn conn(server.port());
    // One byte over the limit of 10 * 1024 * 1024 = 10,485,760. No body follows, so the refusal
    // has to rest on the announced length alone.
    auto r = conn.roundtrip("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10485761\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "");
  }
  {
    // Exactly the limit is read whole.
    Conn conn(server.port());
    std::string body(10'485'760, 'x');
    auto r = conn.roundtrip("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10485760\r\n\r\n" + body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), body.size());
  }
}

TEST(Server, ClosesIdleConnectionsAndEndsOnStop) {
  http::ServerOptions options;
  // The client waits up to 5 seconds for a close due after 300 ms, which leaves room for a slow
  // machine.
  options.limits.idle_timeout = std::chrono::milliseconds(300);
  TestServer server(table(), options);
  Conn idle(server.port());
  ASSERT_TRUE(idle.roundtrip("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(idle.wait_closed(std::chrono::seconds(5)));

  Conn kept(server.port());
  // Once answered, this connection is open with no request under way, and the stop must not wait
  // for another one from it.
  ASSERT_TRUE(kept.roundtrip("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(server.ended_well());
  EXPECT_TRUE(kept.wait_closed(std::chrono::seconds(1)));
}

TEST(Server, ClosesConnectionsBeyondTheLimitAtOnce) {
  http::ServerOptions options;
  options.limits.max_connections = 2;
  // Declared before the server, so it outlives it; the handlers read it by reference.
  std::atomic<bool> release{false};
  http::Router r = table();
  // The handler is blocking and so waits on the pool, which leaves the socket thread free to turn
  // the third connection away.
  r.route(Method::Get, "/hold",
          [&](Request&) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return says("held");
          },
          {.blocking = true});
  TestServer server(std::move(r), options);
  // Two requests being answered: a third connection has no room.
  std::optional<Conn> a(std::in_place, server.port());
  Conn b(server.port());
  ASSERT_TRUE(a->send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Gives both requests time to reach their handlers. A connection still waiting for its request
  // could be closed in favour of the third one, as happens further down.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Conn c(server.port());
  EXPECT_TRUE(c.wait_closed(std::chrono::seconds(5)));
  // The connection is closed without an answer, not even an error status.
  EXPECT_EQ(c.received(), "");
  release = true;
  ASSERT_TRUE(a->reply());
  ASSERT_TRUE(b.reply());
  // Both now only wait for their next request: a new connection takes the
  // place of the older, which is closed.
  Conn fresh(server.port());
  // Both places are taken at this point, so this answer means an idle connection gave way.
  auto first = fresh.roundtrip("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "home");
  EXPECT_TRUE(a->wait_closed(std::chrono::seconds(5)));
  // Only one had to go: b is still open and gets its answer.
  EXPECT_TRUE(b.roundtrip("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // One that ends makes room again.
  a.reset();
  std::optional<Reply> reply;
  // The server may notice a closed connection a little later, so this tries up to 50 times with 50
  // ms between. Each failed attempt closes its own connection at the end of the pass and so does
  // not hold a place.
  for (int i = 0; i < 50 && !reply; ++i) {
    Conn d(server.port());
    reply = d.roundtrip("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "home");
}

TEST(Server, LetsARequestInProgressFinishAfterAStop) {
  // Tells the test that the handler is running, so the stop cannot come before the request has
  // begun.
  std::atomic<bool> entered{false};
  http::Router r;
  r.route(Method::Get, "/slow",
          [&](Request&) {
            entered = true;
            // Long enough for the stop to begin while the request is still being answered.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return says("done");
          },
          {.blocking = true});
  TestServer server(std::move(r));
  Conn conn(server.port());
  ASSERT_TRUE(conn.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // stop may wait for the request to end, so it gets its own thread while this one reads the
  // answer.
  std::thread stopper([&] { server.stop(); });
  auto reply = conn.reply();
  stopper.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  // The finished answer also announces that the connection will not be kept.
  EXPECT_EQ(reply->header("connection"), "close");
}

}  // namespace
}  // namespace skav::testing
