/*
 * Parses search command lines into cmd::Search and checks its defaults, the accepted number forms
 * and the refused lines. Rules that tie options together are left to the search itself, so odd
 * combinations still parse.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/search.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, Search) {
  cmd::Search s = parse_as<cmd::Search>({"search", "wikilink"});
  EXPECT_EQ(s.query, "wikilink");
  EXPECT_EQ(s.context, 40u);
  EXPECT_EQ(s.limit, 50u);
  EXPECT_FALSE(s.case_sensitive);
  EXPECT_FALSE(s.path);
  EXPECT_FALSE(s.near);
  // near and depth stay empty when not given, which keeps an absent depth distinct from the
  // explicit 0 tested below.
  EXPECT_FALSE(s.depth);
  EXPECT_FALSE(s.semantic);
  EXPECT_FALSE(s.hybrid);
  EXPECT_TRUE(s.scan.exclude.empty());
  EXPECT_FALSE(s.scan.include_hidden);

  EXPECT_EQ(parse_as<cmd::Search>({"search", "two words"}).query, "two words");
  // Zero is kept as given and not replaced by the default of 40.
  EXPECT_EQ(parse_as<cmd::Search>({"search", "q", "--context", "0"}).context, 0u);
  EXPECT_EQ(parse_as<cmd::Search>({"search", "q", "--limit", "0"}).limit, 0u);
  EXPECT_EQ(parse_as<cmd::Search>({"search", "q", "--limit", "+5"}).limit, 5u);
  // After "--" a leading dash no longer marks an option. Without it the same word is refused, as
  // the last rejected line shows.
  EXPECT_EQ(parse_as<cmd::Search>({"search", "--", "-legacy"}).query, "-legacy");

  // The radius rules belong to the search itself.
  cmd::Search lone_depth = parse_as<cmd::Search>({"search", "q", "--depth", "2"});
  EXPECT_EQ(lone_depth.depth, 2u);
  EXPECT_FALSE(lone_depth.near);
  cmd::Search zero = parse_as<cmd::Search>({"search", "q", "--near", "Backend", "--depth", "0"});
  EXPECT_EQ(zero.near, "Backend");
  EXPECT_EQ(zero.depth, 0u);

  cmd::Search modes =
      parse_as<cmd::Search>({"search", "q", "--semantic", "--hybrid", "--case-sensitive", "--path", "notes/**"});
  EXPECT_TRUE(modes.semantic && modes.hybrid && modes.case_sensitive);
  EXPECT_EQ(modes.path, "notes/**");

  // The query is a single word to the parser, so an unquoted phrase fails at its second word.
  expect_all_rejected({
      {{"search"}, "<QUERY>"},
      {{"search", "two", "words"}, "words"},
      {{"search", "q", "--context", "-1"}, "--context"},
      {{"search", "q", "--limit", "1.5"}, "1.5"},
      {{"search", "q", "--limit", "ten"}, "ten"},
      {{"search", "-legacy"}, "-l"},
  });
}

}  // namespace
}  // namespace skav::main
