/*
 * Turns `check` command lines into records through the shared test helpers and compares the flags,
 * the failure level and the theme with what was typed. The single test moves from the defaults to
 * one flag, then to all flags at once, and ends with command lines that must be turned away.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/check.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, Check) {
  cmd::Check bare = parse_as<cmd::Check>({"check"});
  EXPECT_FALSE(bare.dead_links || bare.orphans || bare.syntax || bare.tvl || bare.drift);
  EXPECT_EQ(bare.fail_on, FailOnLevel::Error);
  EXPECT_EQ(bare.theme, "default");

  cmd::Check dead = parse_as<cmd::Check>({"check", "--dead-links"});
  EXPECT_TRUE(dead.dead_links);
  EXPECT_FALSE(dead.orphans || dead.syntax || dead.tvl || dead.drift);

  cmd::Check all =
      parse_as<cmd::Check>({"check", "--dead-links", "--orphans", "--syntax", "--tvl", "--drift", "--theme", "docs"});
  EXPECT_TRUE(all.dead_links && all.orphans && all.syntax && all.tvl && all.drift);
  EXPECT_EQ(all.theme, "docs");
  EXPECT_EQ(parse_as<cmd::Check>({"check", "--fail-on", "warning"}).fail_on, FailOnLevel::Warning);

  // Each command line is paired with words tied to its rejection. Level words are case-sensitive:
  // `Warning` is refused although `warning` was accepted just above.
  expect_all_rejected({
      {{"check", "--fail-on", "Warning"}, "error, warning"},
      {{"check", "--fail-on", "info"}, "error, warning"},
      {{"check", "--theme"}, "--theme"},
      {{"check", "notes"}, "notes"},
  });
}

}  // namespace
}  // namespace skav::main
