// Malformed and hostile HTTP against the server: it answers or closes every
// connection, keeps serving, and its memory stays bounded.
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/test_server.hpp"

namespace skav::testing {
namespace {

// The resident memory of this process, which includes the in-process server, or 0 if the line is
// not found. In "VmRSS:   5120 kB" the first 6 characters are cut off, and stol skips the blanks
// and stops at the unit, giving 5120.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::vector<std::string> hostile_requests() {
  // The numbers are picked to overflow: 99999999999999999999 is above 18446744073709551615, the
  // largest 64-bit value, and the chunk size of all f digits needs more than 64 bits as well.
  return {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET /  HTTP/1.1\r\nHost: x\r\n\r\n",
      "\x01\x02\x03\xff\xfe\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n\x00\x00garbage\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /zz HTTP/1.1\r\n\r\n",
      // Slow: half a request, then nothing (the read timeout ends it).
      "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part",
  };
}

TEST(Hostile, EveryConnectionIsAnsweredOrClosedAndTheServerKeepsServing) {
  http::Router r;
  r.route(http::Method::Get, "/", [](http::Request&) { return http::Response::text(200, "ok"); });
  r.route(http::Method::Post, "/echo", [](http::Request& q) { return http::Response::text(200, q.body); });
  http::ServerOptions options;
  // Both timeouts are far below the 10 seconds a client waits below. The read timeout ends the
  // half-sent requests, and the idle one ends connections left open after a valid request.
  options.limits.read_timeout = std::chrono::milliseconds(500);
  options.limits.idle_timeout = std::chrono::milliseconds(500);
  TestServer server(std::move(r), options);

  const auto requests = hostile_requests();
  // Taken once the server runs and the requests are built, so the later difference shows what the
  // load added; the bound of 200 * 1024 KiB is 200 MiB.
  const long before = resident_kib();
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  constexpr int kThreads = 8;
  constexpr int kEach = 125;  // 1000 in all
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest is shared by
    // reference and lives until the joins.
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The index runs from 0 to 999 over 17 requests, so each is sent 58 or 59 times. Thread 1
        // starts at 125 % 17 = 6, so the threads do not go through the list in step.
        const std::string& req = requests[(t * kEach + i) % requests.size()];
        Conn c(server.port());
        if (!c.ok()) {
          ++unanswered;
          continue;
        }
        // The result is ignored on purpose: the server may refuse and close before it has taken
        // all the bytes.
        c.send(req);
        // Answered or not, the server must end the connection.
        if (!c.wait_closed(std::chrono::seconds(10))) ++unanswered;
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(unanswered, 0);

  Conn good(server.port());
  auto reply = good.roundtrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  // The bodies and headers it refused were never held whole.
  EXPECT_LT(resident_kib() - before, 200 * 1024);
}

}  // namespace
}  // namespace skav::testing
