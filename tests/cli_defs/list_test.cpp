/*
 * Checks that list parses without arguments and that list and export both refuse a stray word.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/list.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, ListAndExportTakeNoArguments) {
  // The qualified name selects the helper from the testing namespace.
  EXPECT_TRUE(std::holds_alternative<cmd::List>(testing::parse({"list"})->command));
  expect_all_rejected({{{"list", "x"}, "x"}, {{"export", "graph.json"}, "graph.json"}});
}

}  // namespace
}  // namespace skav::main
