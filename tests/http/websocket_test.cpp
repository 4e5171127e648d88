// The WebSocket upgrade and frames, with a hand-made client.
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/test_server.hpp"

namespace skav::testing {
namespace {

std::string masked_text_frame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | payload.size());  // short payloads only
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// The payloads of the whole short unmasked text frames at the start of
// `bytes`.
std::vector<std::string> frames(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 2) {
    const std::size_t len = static_cast<unsigned char>(bytes[1]) & 0x7f;
    if (len > 125 || bytes.size() < 2 + len) break;
    out.emplace_back(bytes.substr(2, len));
    bytes.remove_prefix(2 + len);
  }
  return out;
}

// The payload of the first unmasked text frame in `bytes`, or none yet.
std::optional<std::string> first_frame(std::string_view bytes) {
  std::vector<std::string> all = frames(bytes);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// The opening handshake's request for `path`.
std::string upgrade_request(std::string_view path) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST(WebSocket, UpgradesAndEchoesMessages) {
  std::atomic<bool> closed{false};
  http::Router r;
  r.route(http::Method::Get, "/ws/edit/{*slug}", [&](http::Request&) {
    return http::Response::websocket([&](std::shared_ptr<http::WebSocket> ws) {
      const std::string slug(*ws->request().param("slug"));
      ws->on_message([ws, slug](std::string m) { ws->send(slug + ":" + m); });
      ws->on_close([&] { closed = true; });
    });
  });
  TestServer server(std::move(r));
  Conn c(server.port());
  ASSERT_TRUE(c.send(upgrade_request("/ws/edit/Home")));
  auto hello = c.reply(true);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 101);
  EXPECT_EQ(hello->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  ASSERT_TRUE(c.send(masked_text_frame("hi")));
  std::optional<std::string> echoed;
  for (int i = 0; i < 100 && !echoed; ++i) {
    c.read_some(std::chrono::milliseconds(50));
    std::string rest = c.received();
    echoed = first_frame(rest);
  }
  EXPECT_EQ(echoed, "Home:hi");
  // A stop closes the socket rather than waiting for it.
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(closed);
}

// Messages go out in the order of the sends, whichever thread makes them:
// one sent on the socket's own thread while it opens goes before one that
// another thread sends after it.
TEST(WebSocket, MessagesGoOutInTheOrderTheyWereSent) {
  http::Router r;
  r.route(http::Method::Get, "/ws", [](http::Request&) {
    return http::Response::websocket([](std::shared_ptr<http::WebSocket> ws) {
      ws->send("one");
      std::thread([ws] { ws->send("two"); }).join();
      ws->send("three");
      std::thread([ws] { ws->send("four"); }).join();
    });
  });
  TestServer server(std::move(r));
  Conn c(server.port());
  ASSERT_TRUE(c.send(upgrade_request("/ws")));
  auto hello = c.reply(true);
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->status, 101);
  for (int i = 0; i < 100 && frames(c.received()).size() < 4; ++i) c.read_some(std::chrono::milliseconds(50));
  EXPECT_EQ(frames(c.received()), (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(WebSocket, AnUpgradeAnswerToAPlainRequestIsRefused) {
  http::Router r;
  r.route(http::Method::Get, "/ws",
          [](http::Request&) { return http::Response::websocket([](std::shared_ptr<http::WebSocket>) {}); });
  TestServer server(std::move(r));
  Conn c(server.port());
  auto reply = c.roundtrip("GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
}

}  // namespace
}  // namespace skav::testing
