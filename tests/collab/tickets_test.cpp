// Websocket tickets: their form, single use, the 30-second lifetime to the
// nanosecond, and expired tickets dropped at the next issue.
#include "collab/tickets.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace skav::collab {
namespace {

using namespace std::chrono_literals;

TEST(TicketStore, IssuesDistinctHexTicketsRedeemedOnceWithin30Seconds) {
  TicketStore store;
  auto now = TicketStore::Clock::now();
  store.set_clock([&] { return now; });
  const std::string a = store.issue("ada").value();
  const std::string b = store.issue("bob").value();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, b);

  now += 30s;
  EXPECT_EQ(store.redeem(a), "ada") << "exactly 30 s is still valid";
  EXPECT_FALSE(store.redeem(a)) << "used up";
  now += 1ns;
  EXPECT_FALSE(store.redeem(b)) << "one nanosecond late";
  EXPECT_FALSE(store.redeem(b)) << "and gone";
  EXPECT_FALSE(store.redeem("nope"));
}

TEST(TicketStore, DropsExpiredTicketsWheneverOneIsIssued) {
  TicketStore store;
  auto now = TicketStore::Clock::now();
  store.set_clock([&] { return now; });
  store.issue("a").value();
  now += 20s;
  store.issue("b").value();
  now += 11s;
  store.issue("c").value();
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
}  // namespace skav::collab
