/*
 * Checks the `ecosystem` group: the nested record its `check` subcommand becomes, the lines it
 * refuses, and the example blocks in its help. The help test also covers the `ast` group, whose
 * examples are matched in the same way.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/ecosystem.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(EcosystemGroup, Records) {
  namespace e = cmd::ecosystem;
  // The record holds the theme first and the JSON flag second. Without `--theme` the theme is
  // `default`, as the first and third rows show.
  expect_records<cmd::Ecosystem, cmd::EcosystemCommands>({
      {{"ecosystem", "check"}, e::Check{"default", false}},
      {{"ecosystem", "check", "--theme", "docs", "--json"}, e::Check{"docs", true}},
      {{"ecosystem", "check", "--json"}, e::Check{"default", true}},
  });
}

TEST(EcosystemGroup, Rejections) {
  // The four lines try a stray word, a repeated flag, an option this subcommand does not have and
  // an unknown subcommand.
  for (const Args& args : std::vector<Args>{
           {"ecosystem", "check", "extra"},
           {"ecosystem", "check", "--json", "--json"},
           {"ecosystem", "check", "--stage", "transform"},
           {"ecosystem", "probe"},
       })
    expect_rejected(args);
}

TEST(HelpTexts, EcosystemAndAstExamples) {
  // The adjacent literals join into one string that is searched as it stands, so the column
  // spacing and line breaks of the help are part of the expectation.
  EXPECT_NE(help_of({"ecosystem"})
                .find("Examples:\n"
                      "  skav ecosystem check               Report runtimes + configured hooks\n"
                      "  skav ecosystem check --json        Machine-readable report for CI pre-flight"),
            std::string::npos)
      << help_of({"ecosystem"});
  EXPECT_NE(help_of({"ast"}).find("Examples:\n"
                                  "  skav ast sample notes/page.md                  Print canonical AST JSON\n"
                                  "  skav ast sample notes/page.md --stage pre-parse  Print raw markdown input\n"
                                  "  skav ast diff before.json after.json           Tree diff of two AST files"),
            std::string::npos)
      << help_of({"ast"});
}

}  // namespace
}  // namespace skav::main
