/*
 * Pins what a `similar` command line becomes: the default threshold and limit, the two ends of the
 * threshold's range and the lines that are turned away.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/similar.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, Similar) {
  cmd::Similar s = parse_as<cmd::Similar>({"similar", "mtg"});
  EXPECT_EQ(s.query, "mtg");
  EXPECT_EQ(s.threshold, 12u);
  EXPECT_EQ(s.limit, 10u);
  EXPECT_EQ(parse_as<cmd::Similar>({"similar", "q", "--threshold", "0"}).threshold, 0u);
  EXPECT_EQ(parse_as<cmd::Similar>({"similar", "q", "--threshold", "4294967295"}).threshold, 4294967295u);
  // 4294967296 is 2^32, one past the largest accepted threshold. For `--threshold=-1` the error
  // has to quote the value itself, not just the option.
  expect_all_rejected({
      {{"similar", "q", "--threshold", "4294967296"}, "--threshold"},
      {{"similar", "q", "--threshold", "-1"}, "--threshold"},
      {{"similar", "q", "--threshold=-1"}, "'-1'"},
      {{"similar", "q", "--threshold", "twelve"}, "twelve"},
      {{"similar", "q", "r"}, "r"},
      {{"similar"}, "<QUERY>"},
  });
}

}  // namespace
}  // namespace skav::main
