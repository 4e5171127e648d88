// Time expressions and snapshot lookup, with a fixed "now": Wednesday
// 2024-01-17 15:30 at +01:00.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "history/core.hpp"

namespace skav::history {
namespace {

using namespace testing;
using core::At;
using core::HeadOffset;
using core::Ref;

// The +01:00 offset matters as much as the hour. Expressions that carry no zone of their own, such
// as a bare date or "today", come out at this offset in the table below.
const time::DateTime kNow = at("2024-01-17T15:30:00+01:00");

// Flattens the variant into one line of text so that a single table can cover all three outcomes.
// The last branch uses std::get, which throws if the value is not a Ref, so an added alternative
// would fail here instead of being printed wrongly.
std::string describe(const core::TimeRef& r) {
  if (auto a = std::get_if<At>(&r)) return "At " + time::to_rfc3339(a->instant);
  if (auto h = std::get_if<HeadOffset>(&r)) return fmt::format("Head {}", h->n);
  return "Ref " + std::get<Ref>(r).text;
}

struct Case {
  const char* expr;
  const char* want;
};

// Text that is not understood as a time is not an error: it comes back unchanged as a Ref, to be
// matched against snapshots later. HEAD~18446744073709551615 is the largest 64-bit offset, and one
// more turns the whole text into a Ref.
TEST(TimeRef, ParsesEveryForm) {
  // Counting from Wednesday the 17th, "last monday" is the 15th, but "last wednesday" skips today
  // and gives the 10th. "last week" is the Monday of the previous week, the 8th. A month is 30
  // days, so "1 month ago" lands on 18 December and not on the 17th. A bare date means its last
  // second, while "today" means its first.
  const Case cases[] = {
      {"  HEAD  ", "Head 0"},
      {"head", "Head 0"},
      {"hEaD", "Head 0"},
      {"HEAD~0", "Head 0"},
      {"HEAD~+2", "Head 2"},
      {"head~007", "Head 7"},
      {"HEAD~18446744073709551615", "Head 18446744073709551615"},
      {"HEAD~18446744073709551616", "Ref HEAD~18446744073709551616"},
      {"Head~2", "Ref Head~2"},
      {"HEAD~-1", "Ref HEAD~-1"},
      {"HEAD~x", "Ref HEAD~x"},
      {"HEAD~", "Ref HEAD~"},
      {"2024-01-15T10:00:00+01:00", "At 2024-01-15T10:00:00+01:00"},
      {"2024-01-15t10:00:00.250-05:30", "At 2024-01-15T10:00:00.250-05:30"},
      {"2024-01-15 10:00:00+01:00", "At 2024-01-15T10:00:00+01:00"},
      {"2024-01-15T09:00:00Z", "At 2024-01-15T09:00:00+00:00"},
      {"2024-01-15 10:00:00", "Ref 2024-01-15 10:00:00"},
      {"2024-01-15", "At 2024-01-15T23:59:59+01:00"},
      {"2024-1-5", "At 2024-01-05T23:59:59+01:00"},
      {"2024-02-30", "Ref 2024-02-30"},
      {"2024-02-29", "At 2024-02-29T23:59:59+01:00"},
      {"now", "At 2024-01-17T15:30:00+01:00"},
      {"NOW", "At 2024-01-17T15:30:00+01:00"},
      {"today", "At 2024-01-17T00:00:00+01:00"},
      {"Yesterday", "At 2024-01-16T00:00:00+01:00"},
      {"last week", "At 2024-01-08T00:00:00+01:00"},
      {"LAST WEEK", "At 2024-01-08T00:00:00+01:00"},
      {"last  week", "Ref last  week"},
      {"last monday", "At 2024-01-15T00:00:00+01:00"},
      {"last mon", "At 2024-01-15T00:00:00+01:00"},
      {"last wednesday", "At 2024-01-10T00:00:00+01:00"},
      {"last thu", "At 2024-01-11T00:00:00+01:00"},
      {"last sun", "At 2024-01-14T00:00:00+01:00"},
      {"monday", "Ref monday"},
      {"3 days ago", "At 2024-01-14T15:30:00+01:00"},
      {"3 day ago", "At 2024-01-14T15:30:00+01:00"},
      {"3 dayss ago", "At 2024-01-14T15:30:00+01:00"},
      {"3 DAYS\tAGO", "At 2024-01-14T15:30:00+01:00"},
      {"+90 minutes ago", "At 2024-01-17T14:00:00+01:00"},
      {"-1 days ago", "At 2024-01-18T15:30:00+01:00"},
      {"1 month ago", "At 2023-12-18T15:30:00+01:00"},
      {"1 year ago", "At 2023-01-17T15:30:00+01:00"},
      {"2 weeks and 3 days ago", "At 2024-01-03T15:30:00+01:00"},
      {"3 days", "Ref 3 days"},
      {"three days ago", "Ref three days ago"},
      {"1 fortnight ago", "Ref 1 fortnight ago"},
      {"1 min ago", "Ref 1 min ago"},
      {"zyxwvu", "Ref zyxwvu"},
  };
  for (const Case& c : cases) {
    auto r = core::parse_time_ref(c.expr, kNow);
    // This has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().message();
    EXPECT_EQ(describe(*r), c.want) << c.expr;
  }
}

TEST(TimeRef, ParseErrors) {
  const Case cases[] = {
      {"", "empty time expression"},
      {" \t\u3000", "empty time expression"},
      {"1000000000000000000 years ago", "time expression out of range: 1000000000000000000 years ago"},
      {"262143-12-31", "could not convert date 262143-12-31 to datetime"},
  };
  // The western offset is what the last row depends on. The end of 262143-12-31 at -01:00 is
  // 00:59:59 UTC on the first day of the next year, while at +01:00 it would be 22:59:59 UTC on
  // the same day.
  time::DateTime west = at("2024-01-17T15:30:00-01:00");
  for (const Case& c : cases) {
    auto r = core::parse_time_ref(c.expr, west);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The list runs from newest to oldest, and HEAD offsets count along it, so reordering the entries
// changes the expected indexes. The first two ids share only their first letter, and the same two
// share the commit prefix c0ffee.
std::vector<SnapshotInfo> three_snapshots() {
  return {snap("zyxwvutsrqpo", "2024-01-16T12:00:00+01:00", "skav-snapshot three", "c0ffee000003"),
          snap("zzzzzzzzzzzk", "2024-01-15T12:00:00.500+01:00", "skav-snapshot two", "c0ffee000002"),
          snap("kkkkkkkkkkkk", "2024-01-10T08:00:00+00:00", "skav-snapshot one", "beef00000001")};
}

TEST(TimeRef, ResolvesAgainstSnapshots) {
  // The results are pointers into this vector, so it has to stay alive and unchanged while they
  // are compared.
  auto snaps = three_snapshots();
  // A time selects the newest snapshot at or before it. "2024-01-15" reaches to 23:59:59 and so
  // includes the one taken at 12:00:00.500, while 12:00:00.499 is a millisecond too early and
  // falls back to index 2.
  const std::pair<const char*, std::size_t> cases[] = {
      {"HEAD", 0},
      {"HEAD~2", 2},
      {"now", 0},
      {"2024-01-15", 1},
      {"2024-01-15T12:00:00.500+01:00", 1},  // equal instants count
      {"2024-01-15T12:00:00.499+01:00", 2},
      {"2024-01-15T11:00:00.5Z", 1},
      {"zyx", 0},
      {"zz", 1},
      {"c0ffee", 0},  // commit-id prefix: the newest match wins
      {"beef", 2},
      {"skav-snapshot two", 1},
      {"2 days ago", 1},
  };
  for (auto [expr, index] : cases) {
    auto r = core::resolve_time_ref(expr, kNow, snaps);
    ASSERT_TRUE(r.has_value()) << expr << ": " << r.error().message();
    EXPECT_EQ(*r, &snaps[index]) << expr;
  }
}

// With three snapshots the valid offsets are 0 to 2. The +00:30 row is 07:29:59.25 UTC, before the
// oldest snapshot at 08:00 UTC, and its message keeps the offset that was typed. "skav-snapshot"
// begins all three descriptions yet matches none, so a prefix is not enough there.
TEST(TimeRef, LookupErrors) {
  auto snaps = three_snapshots();
  const Case cases[] = {
      {"HEAD~3", "SNAPSHOT_NOT_FOUND: HEAD~3 is out of range (only 3 snapshot(s))"},
      {"2024-01-01", "SNAPSHOT_NOT_FOUND: no snapshot at or before 2024-01-01 23:59:59 +01:00"},
      {"2024-01-10T07:59:59.25+00:30", "SNAPSHOT_NOT_FOUND: no snapshot at or before 2024-01-10 07:59:59.250 +00:30"},
      {"skav-snapshot", "SNAPSHOT_NOT_FOUND: no snapshot matching ref skav-snapshot"},
      {"Head~2", "SNAPSHOT_NOT_FOUND: no snapshot matching ref Head~2"},
      {"", "empty time expression"},
  };
  for (const Case& c : cases) {
    auto r = core::resolve_time_ref(c.expr, kNow, snaps);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error().message(), c.want) << c.expr;
  }
  // An empty history is reported before the expression is even read.
  for (const char* expr : {"", "HEAD", "garbage"}) {
    // The empty string gives "empty time expression" when there are snapshots, so getting this
    // message for it shows which check comes first.
    auto r = core::resolve_time_ref(expr, kNow, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "SNAPSHOT_NOT_FOUND: no snapshots available");
  }
}

}  // namespace
}  // namespace skav::history
