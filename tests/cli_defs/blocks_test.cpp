/*
 * Checks how the blocks command line becomes a record: the defaults, the optional page, the type
 * filter and --resolve, and then the errors for bad input.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/blocks.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, Blocks) {
  cmd::Blocks bare = parse_as<cmd::Blocks>({"blocks"});
  EXPECT_FALSE(bare.page);
  EXPECT_EQ(bare.block_type, BlockTypeFilter::All);
  EXPECT_FALSE(bare.resolve);

  cmd::Blocks page = parse_as<cmd::Blocks>({"blocks", "My Page", "--type", "tvl"});
  EXPECT_EQ(page.page, "My Page");
  EXPECT_EQ(page.block_type, BlockTypeFilter::Tvl);

  cmd::Blocks resolve = parse_as<cmd::Blocks>({"blocks", "--resolve", "af3e"});
  EXPECT_FALSE(resolve.page);
  EXPECT_EQ(resolve.resolve, "af3e");

  // Both at once is for the command to refuse, not the parser.
  cmd::Blocks both = parse_as<cmd::Blocks>({"blocks", "My Page", "--resolve", "af3e"});
  EXPECT_EQ(both.page, "My Page");
  EXPECT_EQ(both.resolve, "af3e");

  // The error has to list the accepted values in this order. "heading2" shows that a longer word
  // with a valid beginning does not match, and "Heading" that case counts.
  const std::string all_nine = "heading, paragraph, tvl, code, table, list, blockquote, frontmatter, all";
  expect_all_rejected({
      {{"blocks", "--type", "heading2"}, all_nine},
      {{"blocks", "--type", "Heading"}, all_nine},
      {{"blocks", "My Page", "Other"}, "Other"},
  });
}

}  // namespace
}  // namespace skav::main
