/*
 * Pins how `stats` reads --top, from the default of 10 through both ends of the range to the
 * spellings it refuses.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/stats.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, Stats) {
  EXPECT_EQ(parse_as<cmd::Stats>({"stats"}).top, 10u);
  EXPECT_EQ(parse_as<cmd::Stats>({"stats", "--top", "0"}).top, 0u);
  EXPECT_EQ(parse_as<cmd::Stats>({"stats", "--top", "+3"}).top, 3u);
  // The full unsigned 64-bit range is accepted, so the next number up, ending in 616, is refused
  // below.
  EXPECT_EQ(parse_as<cmd::Stats>({"stats", "--top", "18446744073709551615"}).top, UINT64_MAX);
  expect_all_rejected({
      {{"stats", "--top", "-1"}, "--top"},
      {{"stats", "--top", "3x"}, "3x"},
      {{"stats", "--top", "18446744073709551616"}, "18446744073709551616"},
      {{"stats", "--top", ""}, "--top"},
  });
}

}  // namespace
}  // namespace skav::main
