/*
 * Pins the `theme` group: accepted lines are compared with whole expected records, and refused
 * ones are checked for a usage error.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/theme.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(ThemeGroup, Records) {
  namespace t = cmd::theme;
  // Both template arguments are spelled out because a braced list gives the compiler nothing to
  // deduce the union from. The empty braces in Install stand for a path and a name that were not
  // given.
  expect_records<cmd::Theme, cmd::ThemeCommands>({
      {{"theme", "list"}, t::List{}},
      {{"theme", "install", "user/repo"}, t::Install{"user/repo", {}, {}, false}},
      {{"theme", "install", "user/repo", "--path", "sub/dir", "--name", "dark", "--force"},
       t::Install{"user/repo", "sub/dir", "dark", true}},
      {{"theme", "install", "user/repo#main"}, t::Install{"user/repo#main", {}, {}, false}},
      {{"theme", "install", "git@example.org:me/theme.git#v2"},
       t::Install{"git@example.org:me/theme.git#v2", {}, {}, false}},
      {{"theme", "remove", "dark"}, t::Remove{"dark"}},
      {{"theme", "export", "default"}, t::Export{"default", false}},
      {{"theme", "export", "default", "--force"}, t::Export{"default", true}},
  });
}

TEST(ThemeGroup, Rejections) {
  // No fragment is named here; expect_rejected checks for exit status 2, for stderr, and that the
  // error is not a help page.
  for (const Args& args : std::vector<Args>{
           {"theme", "install"},
           {"theme", "remove"},
           {"theme", "export"},
           {"theme", "list", "anything"},
           {"theme", "install", "a/b", "--force", "--force"},
           {"theme", "install", "a/b", "--path"},
           {"theme", "remove", "dark", "--force"},
           {"theme", "uninstall", "dark"},
           {"theme", "List"},
       })
    expect_rejected(args);
}

}  // namespace
}  // namespace skav::main
