#include <gtest/gtest.h>

#include "main/cli/cli.hpp"

namespace skav::main {
namespace {

TEST(RootCommand, ListsTheSubcommandsInHelpOrder) {
  cli::Command root = Cli::root_command();
  ASSERT_EQ(root.get_subcommands().size(), std::variant_size_v<Commands>);
  EXPECT_EQ(root.get_subcommands().front().get_name(), "index");
  EXPECT_EQ(root.get_subcommands().back().get_name(), "cap");
}

}  // namespace
}  // namespace skav::main
