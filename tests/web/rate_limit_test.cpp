// The sliding window of the rate limiter on a hand-moved clock, the bound
// on its key table, the client key and the 429 answer.
#include "web/layers/rate_limit.hpp"

#include <string>

#include <gtest/gtest.h>

#include "collab_fixture.hpp"

namespace skav::web {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(RateLimiter, RefusesOverTheBudgetWithTheWaitOfTheOldestAdmission) {
  struct Case {
    std::chrono::milliseconds first_age;  // how long before the other four the first came
    std::uint64_t wait;
  };
  for (const Case& c : {Case{899'500ms, 1}, Case{100s, 800}, Case{0ms, 900}}) {
    ManualClock clock;
    RateLimiter limiter(5, kRateWindow, clock.clock());
    EXPECT_FALSE(limiter.check("a"));
    clock.advance(c.first_age);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.check("a"));
    EXPECT_EQ(limiter.check("a"), c.wait);
  }
}

TEST(RateLimiter, AnAdmissionLeavesTheWindowAfterExactly900Seconds) {
  ManualClock clock;
  RateLimiter limiter(1, kRateWindow, clock.clock());
  EXPECT_FALSE(limiter.check("a"));
  clock.advance(899'999ms);
  EXPECT_EQ(limiter.check("a"), 1u);
  clock.advance(1ms);
  EXPECT_FALSE(limiter.check("a"));
}

TEST(RateLimiter, RefusalsDoNotProlongTheRefusal) {
  ManualClock clock;
  RateLimiter limiter(2, kRateWindow, clock.clock());
  EXPECT_FALSE(limiter.check("a"));
  EXPECT_FALSE(limiter.check("a"));
  for (int i = 0; i < 10; ++i) {
    clock.advance(60s);
    EXPECT_TRUE(limiter.check("a"));
  }
  clock.advance(300s);  // 900 s after both admissions
  EXPECT_FALSE(limiter.check("a"));
  EXPECT_FALSE(limiter.check("b"));  // keys are counted apart
}

TEST(RateLimiter, TheKeyTableStaysAt10000Keys) {
  ManualClock clock;
  RateLimiter limiter(3, kRateWindow, clock.clock());
  for (int i = 0; i < 10'000; ++i) {
    limiter.check("k" + std::to_string(i));
    if (i == 0) clock.advance(1s);  // k0 is the oldest by a second
  }
  ASSERT_EQ(limiter.key_count(), 10'000u);
  // A known key changes nothing else.
  EXPECT_FALSE(limiter.check("k5"));
  EXPECT_EQ(limiter.key_count(), 10'000u);
  // A new key with nothing expired evicts the oldest, k0.
  EXPECT_FALSE(limiter.check("new"));
  EXPECT_EQ(limiter.key_count(), 10'000u);
  EXPECT_FALSE(limiter.check("k0"));  // back as a new key: one of the others goes
  EXPECT_FALSE(limiter.check("k0"));
  EXPECT_FALSE(limiter.check("k0"));
  EXPECT_EQ(limiter.check("k0"), 900u);  // its three admissions are all counted
  // Once the window has passed, a new key drops every expired entry.
  clock.advance(900s);
  EXPECT_FALSE(limiter.check("later"));
  EXPECT_EQ(limiter.key_count(), 1u);
}

TEST(RateLimiter, TheClientKeyIsThePeerAddressWithoutItsPort) {
  struct Case {
    const char* peer;
    const char* key;
  };
  for (const Case& c : {Case{"127.0.0.1:40000", "127.0.0.1"}, Case{"[::1]:3000", "::1"},
                        Case{"[2001:db8::1]:80", "2001:db8::1"}, Case{"", "unknown"}}) {
    http::Request q;
    q.peer = c.peer;
    q.headers.set("X-Forwarded-For", "203.0.113.9");
    q.headers.set("X-Real-IP", "203.0.113.9");
    EXPECT_EQ(client_key(q), c.key) << c.peer;
  }
}

TEST(RateLimiter, TheRefusalIs429WithRetryAfterAndAOneLineText) {
  const http::Response r = too_many_requests(42);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("Retry-After"), "42");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "rate limit exceeded");
}

}  // namespace
}  // namespace skav::web
