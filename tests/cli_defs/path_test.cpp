/*
 * Checks that the path command takes two page names, the start first and the target second, with a
 * depth limit that is 10 unless given, and that one name or three are refused.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/path.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, Path) {
  cmd::Path path = parse_as<cmd::Path>({"path", "Page A", "Page B"});
  EXPECT_EQ(path.from, "Page A");
  EXPECT_EQ(path.to, "Page B");
  EXPECT_EQ(path.max_depth, 10u);
  EXPECT_EQ(parse_as<cmd::Path>({"path", "Page A", "Page B", "--max-depth", "5"}).max_depth, 5u);
  expect_all_rejected({{{"path", "Page A"}, "<TO>"}, {{"path", "A", "B", "C"}, "C"}});
}

}  // namespace
}  // namespace skav::main
