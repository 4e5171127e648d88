// Streamed bodies (server-sent events): the chunked head, chunks sent from
// other threads, the heartbeat, and the end from either side.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/test_server.hpp"

namespace skav::testing {
namespace {

// Links the server's callbacks to the test. The callbacks hold it by reference, so it has to be
// declared before the server and outlive it. mu guards stream; closed is atomic because it is set
// from a callback and polled without the lock.
struct Opened {
  std::mutex mu;
  std::shared_ptr<http::EventStream> stream;
  std::atomic<bool> closed{false};
};

http::Router streaming(Opened& opened, std::chrono::milliseconds heartbeat) {
  http::Router r;
  r.route(http::Method::Get, "/events", [&opened, heartbeat](http::Request&) {
    http::Response res = http::Response::streamed("text/event-stream", [&opened](std::shared_ptr<http::EventStream> s) {
      // Registered before the stream is handed to the test, so that no close the test causes can
      // come too early to be noticed. The callback leaves mu alone, which the test may be holding.
      s->on_close([&opened] { opened.closed = true; });
      s->send("retry: 3000\n\n");
      std::lock_guard lock(opened.mu);
      opened.stream = std::move(s);
    });
    res.headers.set("Cache-Control", "no-cache");
    // In an event stream a line that begins with a colon is a comment, so clients ignore it.
    res.heartbeat = ": keep-alive\n\n";
    res.heartbeat_every = heartbeat;
    return res;
  });
  return r;
}

// Reads until `want` has arrived or the wait is over.
bool read_until(Conn& c, const std::string& want) {
  // At most 100 reads of 50 ms, about 5 seconds. The check after the loop covers what the last
  // read brought.
  for (int i = 0; i < 100; ++i) {
    if (c.received().find(want) != std::string::npos) return true;
    c.read_some(std::chrono::milliseconds(50));
  }
  return c.received().find(want) != std::string::npos;
}

TEST(Stream, SendsAChunkedHeadThenChunksAndHeartbeats) {
  Opened opened;
  TestServer server(streaming(opened, std::chrono::milliseconds(100)));
  Conn c(server.port());
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The raw bytes are searched because reply() would find no Content-Length and wait for the
  // stream to end.
  ASSERT_TRUE(read_until(c, "retry: 3000\n\n"));
  const std::string head = lower_ascii(c.received());
  EXPECT_EQ(head.rfind("http/1.1 200 ok\r\n", 0), 0u);
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("transfer-encoding: chunked\r\n"), std::string::npos);
  // Chunk sizes are hexadecimal: "retry: 3000" and two newlines are 13 bytes, or d, and the
  // heartbeat below is 14, or e.
  EXPECT_NE(c.received().find("d\r\nretry: 3000\n\n\r\n"), std::string::npos);
  EXPECT_TRUE(read_until(c, "e\r\n: keep-alive\n\n\r\n"));
  // From another thread, in order.
  std::shared_ptr<http::EventStream> s;
  {
    std::lock_guard lock(opened.mu);
    // Copied under the lock; from here on the test shares ownership and can use the stream without
    // it.
    s = opened.stream;
  }
  ASSERT_TRUE(s);
  std::thread([s] {
    s->send("data: one\n\n");
    s->send("data: two\n\n");
  }).join();
  ASSERT_TRUE(read_until(c, "data: two"));
  EXPECT_LT(c.received().find("data: one"), c.received().find("data: two"));
  // The server's close ends the connection and calls on_close.
  s->close();
  EXPECT_TRUE(c.wait_closed(std::chrono::seconds(5)));
  // The client can see the end before on_close has run, so this allows about 2 seconds more.
  for (int i = 0; i < 100 && !opened.closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(opened.closed);
}

TEST(Stream, AClientThatGoesAwayEndsItAndAStopDoesNotWait) {
  Opened opened;
  {
    TestServer server(streaming(opened, std::chrono::milliseconds(0)));
    {
      // The end of this inner scope closes the socket, which is how the client goes away.
      Conn c(server.port());
      ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      ASSERT_TRUE(read_until(c, "retry: 3000"));
    }
    for (int i = 0; i < 100 && !opened.closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(opened.closed);
    // A send after the end is dropped.
    std::lock_guard lock(opened.mu);
    // opened still owns the stream object, so the call itself is valid after the connection has
    // gone.
    opened.stream->send("data: late\n\n");
  }
  // The second half stops the server while a stream is open that would not end by itself.
  Opened held;
  TestServer server(streaming(held, std::chrono::milliseconds(0)));
  Conn c(server.port());
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(read_until(c, "retry: 3000"));
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(server.ended_well());
}

TEST(Stream, HeadGetsTheHeadAlone) {
  Opened opened;
  TestServer server(streaming(opened, std::chrono::milliseconds(0)));
  Conn c(server.port());
  auto reply = c.roundtrip("HEAD /events HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The function given to streamed() did not run: a HEAD request opens no stream.
  EXPECT_FALSE(opened.stream);
}

}  // namespace
}  // namespace skav::testing
