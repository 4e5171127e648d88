/*
 * Checks `completions` from both ends: the shell words that become enum values, and the scripts
 * generated from the root command tree. The script test does not parse a command line; it hands
 * the tree straight to the generator, once per shell.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/completions.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(CompletionsCommand, EveryShell) {
  const std::vector<std::pair<std::string, Shell>> shells = {{"bash", Shell::Bash},
                                                             {"elvish", Shell::Elvish},
                                                             {"fish", Shell::Fish},
                                                             {"powershell", Shell::PowerShell},
                                                             {"zsh", Shell::Zsh}};
  for (const auto& [word, shell] : shells) {
    auto c = record<cmd::Completions>({"completions", word});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->shell, shell) << word;
  }
  // The shell word is required, case-sensitive, taken from a fixed set and given once; each of
  // these lines breaks one of those rules.
  for (const Args& args : std::vector<Args>{
           {"completions"}, {"completions", "PowerShell"}, {"completions", "tcsh"}, {"completions", "bash", "zsh"}})
    expect_rejected(args);
}

TEST(CompletionsCommand, ScriptsOfferTheseCommands) {
  const auto root = Cli::root_command();
  for (auto shell : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh}) {
    const std::string script = cli::generate_completion(root, shell, "skav");
    // The words mix top-level commands, nested ones such as `audit-diff`, long options and option
    // values such as `dead-links`, so a script that covers only the first level fails.
    for (const char* word :
         {"diff", "watch", "history", "timeline", "delegate", "mcp", "completions", "man", "cap", "audit-diff",
          "emergency-shutdown", "--debounce", "--allowed-issuer", "--corpus-root", "dead-links", "powershell"})
      EXPECT_NE(script.find(word), std::string::npos) << word << " in " << name_of(shell);
  }
}

}  // namespace
}  // namespace skav::main
