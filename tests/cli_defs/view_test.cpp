/*
 * Checks the `view` subcommand's defaults, its optional page name, the inclusive ranges of its two
 * number options and part of its help text.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/view.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, View) {
  cmd::View v = parse_as<cmd::View>({"view"});
  EXPECT_FALSE(v.page);
  EXPECT_EQ(v.context_lines, 5);
  EXPECT_EQ(v.main_width, 58);
  // One word with a space is one page name; the same text as two words is refused below.
  EXPECT_EQ(parse_as<cmd::View>({"view", "My Page"}).page, "My Page");
  EXPECT_EQ(parse_as<cmd::View>({"view", "--context-lines", "1"}).context_lines, 1);
  EXPECT_EQ(parse_as<cmd::View>({"view", "--context-lines", "20"}).context_lines, 20);
  EXPECT_EQ(parse_as<cmd::View>({"view", "--main-width", "30"}).main_width, 30);
  EXPECT_EQ(parse_as<cmd::View>({"view", "--main-width", "80"}).main_width, 80);
  // The first four values sit one step outside the accepted ends, 1 and 20 or 30 and 80.
  expect_all_rejected({
      {{"view", "--context-lines", "0"}, "--context-lines"},
      {{"view", "--context-lines", "21"}, "--context-lines"},
      {{"view", "--main-width", "29"}, "--main-width"},
      {{"view", "--main-width", "81"}, "--main-width"},
      {{"view", "--main-width", "50", "--main-width", "60"}, "--main-width"},
      {{"view", "My", "Page"}, "Page"},
  });
  std::string help = help_of({"view"});
  EXPECT_TRUE(contains(help, "--main-width <pct>")) << help;
  EXPECT_TRUE(contains(help, "(1\u201320)")) << help;
}

}  // namespace
}  // namespace skav::main
