/*
 * Checks the robots.txt text of a site with two tables: one for the text written from an absent or
 * existing file, one for deciding whether a path still lacks its rule. Existing text is kept, and
 * only the missing rules are appended, in a group of their own for all crawlers.
 */
#include "site/robots.hpp"

#include <gtest/gtest.h>

namespace skav::site {
namespace {

constexpr const char* kFresh = "User-agent: *\nDisallow: /c/\nDisallow: /_skav/\n";

TEST(Robots, WrittenText) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::string want;
  } cases[] = {
      {"none", std::nullopt, kFresh},
      {"only line feeds", std::string("\n\n\n"), kFresh},
      {"other rules kept, group added", std::string("User-agent: *\nDisallow: /private/\n"),
       "User-agent: *\nDisallow: /private/\n\nUser-agent: *\nDisallow: /c/\nDisallow: /_skav/\n"},
      {"both present in odd spellings",
       std::string("User-agent: *\ndisallow:/c/ # capability links\nDISALLOW: /_skav/\n\n\n"),
       "User-agent: *\ndisallow:/c/ # capability links\nDISALLOW: /_skav/\n"},
      {"near misses do not count", std::string("User-agent: *\nDisallow: /c\nDisallow: /C/\nAllow: /c/\r\n"),
       "User-agent: *\nDisallow: /c\nDisallow: /C/\nAllow: /c/\r\n\nUser-agent: *\nDisallow: /c/\nDisallow: /_skav/\n"},
      {"one present", std::string("User-agent: *\nDisallow: /_skav/"),
       "User-agent: *\nDisallow: /_skav/\n\nUser-agent: *\nDisallow: /c/\n"},
  };
  // The kept text ends in one line feed, whether it had none or three, and a blank line parts it
  // from an added group. A path already disallowed is left out of that group: with /_skav/
  // present, only /c/ is added.
  for (const auto& c : cases) EXPECT_EQ(build_robots_txt(c.existing), c.want) << c.name;
}

// A rule only keeps out the crawlers of its own group.
TEST(Robots, OnlyGroupsForEveryCrawlerCount) {
  struct Case {
    const char* text;
    bool lacks;
  } cases[] = {
      {"User-agent: *\nDisallow: /c/\n", false},
      {"User-agent: Googlebot\nDisallow: /c/\n", true},
      {"User-agent: Googlebot\nUser-agent: *\nDisallow: /c/\n", false},
      {"User-agent: *\nDisallow: /x/\nUser-agent: Bingbot\nDisallow: /c/\n", true},
      {"User-agent: Bingbot\nDisallow: /x/\n\nUser-agent: *\nDisallow: /c/\n", false},
      {"Disallow: /c/\n", true},  // outside any group
      {"# User-agent: *\nDisallow: /c/\n", true},
      {"", true},
  };
  // User-agent lines in a row share one group, while one that follows a rule opens the next. So
  // /c/ after "User-agent: Bingbot" no longer belongs to the "*" group above it.
  for (const auto& c : cases) EXPECT_EQ(lacks_disallow(c.text, "/c/"), c.lacks) << c.text;

  EXPECT_EQ(build_robots_txt(std::string("User-agent: Googlebot\nDisallow: /c/\nDisallow: /_skav/\n")),
            "User-agent: Googlebot\nDisallow: /c/\nDisallow: /_skav/\n\nUser-agent: *\nDisallow: /c/\nDisallow: "
            "/_skav/\n");
}

}  // namespace
}  // namespace skav::site
