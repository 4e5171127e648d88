/*
 * Parses command lines of the agent group and compares the records they give with expected ones,
 * then checks that malformed lines are refused.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/agent.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(AgentGroup, Records) {
  namespace g = cmd::agent;
  // The Run values are, in order, the first positional, --theme, --pages, --budget and the words
  // after "--". --pages takes values up to the next option, possibly none, and repeating it
  // appends: A, then B, gives {"A", "B"}.
  expect_records<cmd::Agent, cmd::AgentCommands>({
      {{"agent", "run", "link-checker"}, g::Run{"link-checker", "default", {}, 0, {}}},
      {{"agent", "run", "summariser", "--pages", "Note A", "Note B", "--budget", "4000"},
       g::Run{"summariser", "default", {"Note A", "Note B"}, 4000, {}}},
      {{"agent", "run", "t", "--pages", "A", "--pages", "B"}, g::Run{"t", "default", {"A", "B"}, 0, {}}},
      {{"agent", "run", "t", "--pages", "--budget", "5"}, g::Run{"t", "default", {}, 5, {}}},
      {{"agent", "run", "t", "--budget", "4294967295", "--theme", "x"}, g::Run{"t", "x", {}, 4294967295u, {}}},
      {{"agent", "run", "task", "--", "first", "second"}, g::Run{"task", "default", {}, 0, {"first", "second"}}},
  });
}

TEST(AgentGroup, Rejections) {
  // 4294967296 is one more than an unsigned 32-bit number can hold; the records above accept
  // 4294967295. A second bare word is refused because extra words need "--" before them.
  for (const Args& args : std::vector<Args>{
           {"agent", "run"},
           {"agent", "run", "task", "first"},
           {"agent", "run", "t", "--budget", "4294967296"},
           {"agent", "run", "t", "--budget", "-1"},
           {"agent", "run", "t", "--budget", "4k"},
           {"agent", "run", "t", "--budget"},
           {"agent", "run", "t", "--theme"},
           {"agent", "start", "t"},
       })
    expect_rejected(args);
}

}  // namespace
}  // namespace skav::main
