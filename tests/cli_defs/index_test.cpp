/*
 * Checks how command lines fill the scan options of index, and which lines are refused together
 * with a text tied to the error.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/index.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, IndexCarriesTheScanOptions) {
  EXPECT_TRUE(parse_as<cmd::Index>({"index"}).scan.exclude.empty());
  EXPECT_FALSE(parse_as<cmd::Index>({"index"}).scan.include_hidden);
  // Repeating --exclude appends a pattern, and the vector keeps command-line order.
  cmd::Index two = parse_as<cmd::Index>({"index", "--exclude", "archive", "--exclude", "*.tmp"});
  EXPECT_EQ(two.scan.exclude, (std::vector<std::string>{"archive", "*.tmp"}));
  EXPECT_TRUE(parse_as<cmd::Index>({"index", "--include-hidden"}).scan.include_hidden);
  // Patterns are kept whole: no splitting at commas.
  EXPECT_EQ(parse_as<cmd::Build>({"build", "--exclude", "a,b"}).scan.exclude, (std::vector<std::string>{"a,b"}));
  // The scan options belong to the subcommand, so --exclude fails when it stands before index. A
  // flag such as --include-hidden may be given once; its second use is an error.
  expect_all_rejected({
      {{"index", "notes"}, "notes"},
      {{"--exclude", "archive", "index"}, "--exclude"},
      {{"list", "--exclude", "archive"}, "--exclude"},
      {{"index", "--exclude"}, "--exclude"},
      {{"index", "--include-hidden", "--include-hidden"}, "--include-hidden"},
  });
}

}  // namespace
}  // namespace skav::main
