/*
 * Checks how the reason command's subcommands and options turn into typed records. Tables of
 * command lines go to the shared helpers: one table pairs each accepted line with the record it
 * must give, the other lists lines that must be refused. Two further tests cover the wording for a
 * missing argument and the separation of the global output format from the one explain has for
 * itself.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/reason.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(ReasonGroup, Records) {
  namespace r = cmd::reason;
  // The records are filled by position, so a change in their field order changes what a row means;
  // Status takes its four switches first, then the literal. Rows without options show the
  // defaults, such as depth 10 for explain and 5 solutions for require. A depth of "+3" is read as
  // 3, and 0 is allowed.
  expect_records<cmd::Reason, cmd::ReasonCommands>({
      {{"reason", "status"}, r::Status{false, false, false, false, std::nullopt}},
      {{"reason", "status", "--positive", "--negative", "--definite", "--defeasible"},
       r::Status{true, true, true, true, std::nullopt}},
      {{"reason", "status", "--defeasible", "--literal", "fl*"}, r::Status{false, false, false, true, "fl*"}},
      {{"reason", "explain", "flies"}, r::Explain{"flies", 10, ExplainFormat::Json}},
      {{"reason", "explain", "flies", "--as", "dot"}, r::Explain{"flies", 10, ExplainFormat::Dot}},
      {{"reason", "explain", "flies", "--as", "natural", "--depth", "0"},
       r::Explain{"flies", 0, ExplainFormat::Natural}},
      {{"reason", "explain", "~guilty", "--depth", "+3"}, r::Explain{"~guilty", 3, ExplainFormat::Json}},
      {{"reason", "what-if"}, r::WhatIf{}},
      {{"reason", "what-if", "(given bird)", "--file", "h.tvl", "--goal", "flies"},
       r::WhatIf{"(given bird)", "h.tvl", "flies"}},
      {{"reason", "why-not", "~guilty"}, r::WhyNot{"~guilty"}},
      {{"reason", "require", "x"}, r::Require{"x", 5, std::nullopt}},
      {{"reason", "require", "x", "--max-solutions", "2", "--assume", "(given bird)"},
       r::Require{"x", 2, "(given bird)"}},
      {{"reason", "conflicts"}, r::Conflicts{false, false}},
      {{"reason", "conflicts", "--suggest", "--fail-on-conflicts"}, r::Conflicts{true, true}},
      {{"reason", "export"}, r::Export{TheoryExportFormat::Json, false}},
      {{"reason", "export", "--as", "tvl", "--with-conclusions"}, r::Export{TheoryExportFormat::Tvl, true}},
      {{"reason", "provenance", "decided-use-redis"}, r::Provenance{"decided-use-redis"}},
  });
}

TEST(ReasonGroup, Rejections) {
  // Format names are case-sensitive and belong to one subcommand: "tvl" suits export but not
  // explain, and "natural" the reverse. Repeating a switch or a single-value option is an error
  // too; the last one does not win.
  for (const Args& args : std::vector<Args>{
           {"reason", "explain"},
           {"reason", "why-not"},
           {"reason", "require"},
           {"reason", "provenance"},
           {"reason", "explain", "flies", "--as", "DOT"},
           {"reason", "explain", "flies", "--as", "xml"},
           {"reason", "explain", "flies", "--as", "tvl"},
           {"reason", "explain", "flies", "--depth", "3.5"},
           {"reason", "explain", "flies", "--depth", "abc"},
           {"reason", "require", "x", "--assume", "a", "--assume", "b"},
           {"reason", "export", "--as", "natural"},
           {"reason", "status", "--positive", "--positive"},
           {"reason", "status", "flies"},
           {"reason", "prove", "x"},
       })
    expect_rejected(args);
}

// The error has to name the argument that is missing, not just fail.
TEST(ReasonGroup, MissingLiteralNamesIt) {
  auto e = expect_rejected({"reason", "why-not"});
  EXPECT_NE(e.rendered.find("LITERAL"), std::string::npos) << e.rendered;
}

// Although --format is typed after the subcommand, it lands on the top-level record, and explain
// keeps its default of Json.
TEST(ReasonGroup, GlobalFormatDoesNotSetExplainFormat) {
  auto cli = parse({"reason", "explain", "flies", "--format", "table"});
  // Stops here on a failed parse, since the lines below read the parsed value.
  ASSERT_TRUE(cli) << cli.error().rendered;
  EXPECT_EQ(cli->format, OutputFormat::Table);
  // Two variants are nested: the outer one selects the reason command, the inner one its
  // subcommand. std::get throws if either holds something else.
  const auto& explain = std::get<cmd::reason::Explain>(std::get<cmd::Reason>(cli->command).command);
  EXPECT_EQ(explain.output_as, ExplainFormat::Json);
}

}  // namespace
}  // namespace skav::main
