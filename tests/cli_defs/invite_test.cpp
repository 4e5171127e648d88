/*
 * Checks the record an invite line becomes, first with the two required options alone and then
 * with the optional ones given, and ends with lines that must be refused.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/invite.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, Invite) {
  cmd::Invite i = parse_as<cmd::Invite>({"invite", "--as", "alice", "--role", "editor"});
  EXPECT_EQ(i.as_user, "alice");
  EXPECT_EQ(i.role, "editor");
  EXPECT_FALSE(i.pages);
  EXPECT_FALSE(i.expires);
  EXPECT_EQ(i.port, 3000);
  EXPECT_EQ(i.host, "localhost");

  cmd::Invite odd = parse_as<cmd::Invite>({"invite", "--as", "alice", "--role", "owner", "--expires", "3w", "--pages",
                                           "projects/*", "--port", "0", "--host", "wiki.example.org"});
  EXPECT_EQ(odd.role, "owner");
  EXPECT_EQ(odd.expires, "3w");
  EXPECT_EQ(odd.pages, "projects/*");
  // Port 0 is accepted here, while 65536 is refused below as one more than a 16-bit port can hold.
  EXPECT_EQ(odd.port, 0);
  EXPECT_EQ(odd.host, "wiki.example.org");

  // The first two pairs leave out one required option each and expect its usage form, value name
  // included.
  expect_all_rejected({
      {{"invite", "--as", "alice"}, "--role <ROLE>"},
      {{"invite", "--role", "editor"}, "--as <AS_USER>"},
      {{"invite", "--as", "alice", "--role", "editor", "--port", "65536"}, "65536"},
      {{"invite", "--as", "alice", "--role", "editor", "bob"}, "bob"},
  });
}

}  // namespace
}  // namespace skav::main
