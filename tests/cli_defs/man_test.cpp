/*
 * Checks that man parses with nothing but global options beside it, and that a positional or an
 * option it does not know is refused.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/man.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(ManCommand, TakesNothing) {
  EXPECT_TRUE(record<cmd::Man>({"man"}));
  EXPECT_TRUE(record<cmd::Man>({"man", "-q"}));  // global options are still accepted
  expect_rejected({"man", "extra"});
  expect_rejected({"man", "--section", "1"});
}

}  // namespace
}  // namespace skav::main
