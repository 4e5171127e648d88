/*
 * Checks that agent-token takes its mnemonic from the command line alone, and as a single
 * argument.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/agent_token.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, AgentToken) {
  EXPECT_EQ(parse_as<cmd::AgentToken>({"agent-token", "--mnemonic", "w1 w2 w3"}).mnemonic, "w1 w2 w3");
  EnvGuard seed("SKAV_SERVER_KEY_SEED", "env words");  // not a fallback of agent-token
  // The option takes one argument, so an unquoted phrase leaves w2 over as a stray word.
  expect_all_rejected({
      {{"agent-token"}, "--mnemonic <MNEMONIC>"},
      {{"agent-token", "--mnemonic", "w1", "w2", "w3"}, "w2"},
  });
}

}  // namespace
}  // namespace skav::main
