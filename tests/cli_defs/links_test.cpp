/*
 * Checks the records of links and backlinks, which carry the same fields, and the lines that both
 * must refuse.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/links.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, LinksAndBacklinks) {
  cmd::Links links = parse_as<cmd::Links>({"links", "My Page"});
  EXPECT_EQ(links.page, "My Page");
  EXPECT_FALSE(links.fuzzy);
  EXPECT_EQ(links.context, 0u);
  EXPECT_EQ(links.depth, 1u);
  EXPECT_FALSE(links.with_conclusions);
  EXPECT_EQ(parse_as<cmd::Links>({"links", "My Page", "--depth", "2"}).depth, 2u);
  // Depth 0 is kept as given and not replaced by the default of 1.
  EXPECT_EQ(parse_as<cmd::Links>({"links", "My Page", "--depth", "0"}).depth, 0u);

  cmd::Backlinks back =
      parse_as<cmd::Backlinks>({"backlinks", "My Page", "--fuzzy", "--with-conclusions", "--context", "40"});
  EXPECT_EQ(back.page, "My Page");
  EXPECT_TRUE(back.fuzzy);
  EXPECT_TRUE(back.with_conclusions);
  EXPECT_EQ(back.context, 40u);
  // Depth was not given on this line, so the other options must leave its default alone.
  EXPECT_EQ(back.depth, 1u);

  // Both commands take exactly one page, so a title with spaces has to arrive as one word: "My
  // Page" parses, but A followed by B is refused at B.
  expect_all_rejected({
      {{"links"}, "<PAGE>"},
      {{"backlinks"}, "<PAGE>"},
      {{"links", "A", "B"}, "B"},
      {{"backlinks", "A", "B"}, "B"},
      {{"links", "A", "--depth", "-1"}, "--depth"},
      {{"links", "A", "--depth", "18446744073709551616"}, "--depth"},
      {{"links", "A", "--fuzzy=yes"}, "--fuzzy"},
  });
}

}  // namespace
}  // namespace skav::main
