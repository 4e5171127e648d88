/*
 * Checks where `derive-ssh-key` takes its mnemonic from: the command line, the environment, or
 * neither, which is an error.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/derive_ssh_key.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, DeriveSshKey) {
  expect_all_rejected({{{"derive-ssh-key"}, "--mnemonic <MNEMONIC>"}});
  cmd::DeriveSshKey given = parse_as<cmd::DeriveSshKey>({"derive-ssh-key", "--mnemonic", "w1 w2", "--out", "id"});
  EXPECT_EQ(given.mnemonic, "w1 w2");
  EXPECT_EQ(given.out, "id");
  EXPECT_FALSE(given.mnemonic_from_env);

  // The bare command had to be tried before this point, because it is rejected only while the
  // variable gives no mnemonic.
  EnvGuard seed("SKAV_SERVER_KEY_SEED", "env words");
  cmd::DeriveSshKey from_env = parse_as<cmd::DeriveSshKey>({"derive-ssh-key"});
  EXPECT_EQ(from_env.mnemonic, "env words");
  EXPECT_FALSE(from_env.out);
  EXPECT_TRUE(from_env.mnemonic_from_env);
  // The variable is still set here, so this shows that a typed mnemonic wins and clears the
  // marker.
  cmd::DeriveSshKey typed = parse_as<cmd::DeriveSshKey>({"derive-ssh-key", "--mnemonic", "cli words"});
  EXPECT_EQ(typed.mnemonic, "cli words");
  EXPECT_FALSE(typed.mnemonic_from_env);
}

}  // namespace
}  // namespace skav::main
