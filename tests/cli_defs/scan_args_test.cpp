/*
 * Checks where the shared scan options appear in the help of the commands that scan the vault, by
 * comparing the offsets at which the option texts are first found.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, ScanOptionsFollowEachScanningCommandsOwnOptions) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"index", "Build or refresh the link index"},
      {"search", "Search vault file contents for text"},
      {"serve", "Start local web server to browse the vault"},
      {"build", "Generate a static HTML site from the vault"},
  };
  for (const auto& [name, about] : commands) {
    std::string help = help_of({name});
    EXPECT_TRUE(contains(help, about)) << help;
    std::size_t exclude = help.find("--exclude <PATTERN>");
    std::size_t hidden = help.find("--include-hidden");
    // The offsets are compared next, and npos is the largest size_t: a missing --include-hidden
    // would pass as coming after --exclude.
    ASSERT_NE(exclude, std::string::npos) << help;
    ASSERT_NE(hidden, std::string::npos) << help;
    EXPECT_LT(exclude, hidden);
    EXPECT_TRUE(contains(help, "Gitignore-syntax pattern to exclude from the vault scan."));
    // The shared option group has a description of its own, which must not turn up in the
    // command's help.
    EXPECT_FALSE(contains(help, "Vault scanning exclusion flags")) << help;
    // Global options follow: the scan pair comes right after the command's own.
    EXPECT_LT(hidden, help.find("--dir <DIR>")) << help;
  }
  std::string search = help_of({"search"});
  // --hybrid belongs to search itself, so it must precede the shared pair.
  EXPECT_LT(search.find("--hybrid"), search.find("--exclude <PATTERN>"));
}

}  // namespace
}  // namespace skav::main
