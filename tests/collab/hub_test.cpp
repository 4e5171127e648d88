// The broadcast hub: in-order delivery of each message once, the loss
// count of a receiver that fell behind, send-to-all, release and the prune
// above 999 channels.
#include "collab/hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skav::collab {
namespace {

// Collects what a receiver gets; can hold back (pause) until released.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> losses;
  bool hold = false;

  DeliveryHandler handler() {
    return [this](const Delivery& d) {
      std::lock_guard lock(mu);
      if (d.lost) losses.push_back(d.lost);
      else texts.push_back(d.msg->text);
      cv.notify_all();
      return !hold;
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return texts.size() >= n; });
  }
};

std::string error_text(int i) { return R"({"type":"error","message":")" + std::to_string(i) + "\"}"; }

TEST(WsHub, EveryReceiverGetsEveryMessageInOrder) {
  WsHub hub;
  auto ch = hub.subscribe("p");
  EXPECT_FALSE(ch->send(ServerError{"nobody listens"})) << "no receiver: dropped";
  Sink a, b;
  auto ra = ch->subscribe(a.handler());
  auto rb = ch->subscribe(b.handler());
  EXPECT_EQ(ch->receiver_count(), 2u);
  // Within the ring's capacity, however slow the receivers start.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(ch->send(ServerError{std::to_string(i)}));
  ASSERT_TRUE(a.wait_for(256));
  ASSERT_TRUE(b.wait_for(256));
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(a.texts[i], error_text(i));
    EXPECT_EQ(b.texts[i], error_text(i));
  }
  EXPECT_TRUE(a.losses.empty());
  ra->stop();
  EXPECT_EQ(ch->receiver_count(), 1u);
}

TEST(WsHub, AReceiverThreeHundredBehindGetsTheNewest256AndALossOf44) {
  WsHub hub;
  auto ch = hub.subscribe("p");
  Sink slow;
  slow.hold = true;  // takes the first message, then pauses
  auto r = ch->subscribe(slow.handler());
  ASSERT_TRUE(ch->send(ServerError{"first"}));
  ASSERT_TRUE(slow.wait_for(1));
  for (int i = 0; i < 300; ++i) ch->send(ServerError{std::to_string(i)});
  {
    std::lock_guard lock(slow.mu);
    slow.hold = false;
  }
  r->resume();
  ASSERT_TRUE(slow.wait_for(1 + 256));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(slow.mu);
  EXPECT_EQ(slow.losses, std::vector<std::uint64_t>{44});
  ASSERT_EQ(slow.texts.size(), 257u);
  EXPECT_EQ(slow.texts[1], error_text(44));
  EXPECT_EQ(slow.texts.back(), error_text(299));
}

TEST(WsHub, SendToAllReachesEachPageOnceAndReleaseDropsEmptyChannels) {
  WsHub hub;
  Sink a, b;
  auto ra = hub.subscribe("a")->subscribe(a.handler());
  auto rb = hub.subscribe("b")->subscribe(b.handler());
  hub.subscribe("c");  // a page that only receives sends: no receiver
  hub.broadcast_all(ExternalEdit{{"x.md"}});
  ASSERT_TRUE(a.wait_for(1));
  ASSERT_TRUE(b.wait_for(1));
  EXPECT_EQ(a.texts[0], R"({"type":"external_edit","files":["x.md"]})");
  hub.release("a");
  EXPECT_EQ(hub.size(), 3u) << "a still has its receiver";
  ra->stop();
  hub.release("a");
  hub.release("c");
  EXPECT_EQ(hub.size(), 1u);
}

TEST(WsHub, PrunesChannelsWithoutReceiversAbove999) {
  WsHub hub;
  std::vector<std::shared_ptr<Receiver>> held;
  Sink sink;
  for (int i = 0; i < 1000; ++i) {
    auto ch = hub.subscribe("p" + std::to_string(i));
    if (i >= 400) held.push_back(ch->subscribe(sink.handler()));
  }
  EXPECT_EQ(hub.size(), 1000u);
  hub.subscribe("p1");  // an existing page prunes nothing
  EXPECT_EQ(hub.size(), 1000u);
  hub.subscribe("new");
  EXPECT_EQ(hub.size(), 601u);
}

}  // namespace
}  // namespace skav::collab
