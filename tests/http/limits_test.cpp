// What one client may hold of the server: a request head has one deadline
// however slowly it trickles in, and connections that send nothing whole
// give way to fresh ones, so one client never keeps another out.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/test_server.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;

http::Router hello() {
  http::Router r;
  r.route(http::Method::Get, "/", [](http::Request&) { return http::Response::text(200, "ok"); });
  r.route(http::Method::Get, "/host",
          [](http::Request& q) { return http::Response::text(200, std::string(q.headers.get("Host").value_or(""))); });
  return r;
}

// A head that gains a line every 200 ms never waits a whole read timeout
// on one read, and is still cut off once the timeout has passed since its
// first byte.
TEST(Limits, AHeadTricklingInIsCutOffAtOneDeadline) {
  http::ServerOptions options;
  options.limits.read_timeout = 1s;
  TestServer server(hello(), options);
  Conn c(server.port());
  ASSERT_TRUE(c.ok());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 5s) {
    c.send("X-Slow: 1\r\n");
    closed = !c.read_some(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // A whole request in time is answered as ever.
  Conn good(server.port());
  auto reply = good.roundtrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// 1,100 connections from one client, more than the server holds, each
// sending a header line now and then: another client's requests, and a
// fresh one of the same client, are answered all along.
TEST(Limits, OneTricklingClientKeepsNoOtherOut) {
  TestServer server(hello());
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 1100; ++i) {
    slow.push_back(std::make_unique<Conn>(server.port(), "127.0.0.1"));
    ASSERT_TRUE(slow.back()->ok()) << i;
    slow.back()->send("GET / HTTP/1.1\r\nHost: x\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : slow) c->send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(500ms);
    }
  });
  int answered = 0, asked = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 4s) {
    for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
      ++asked;
      Conn c(server.port(), from);
      if (!c.ok() || !c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) continue;
      auto reply = c.reply(false, 2s);
      if (reply && reply->status == 200) ++answered;
    }
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  trickle.join();
  EXPECT_GT(asked, 10);
  EXPECT_EQ(answered, asked);
}

// The absolute form names the server the client asks for: its authority
// stands for Host, whatever the Host header says.
TEST(Limits, AnAbsoluteTargetsAuthorityReplacesHost) {
  TestServer server(hello());
  struct Case {
    std::string request;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"GET http://evil.example.org/host HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "evil.example.org"},
      {"GET HTTP://evil.example.org:8080/host?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "evil.example.org:8080"},
      {"GET /host HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Conn conn(server.port());
    auto reply = conn.roundtrip(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.host);
  }
}

}  // namespace
}  // namespace skav::testing
