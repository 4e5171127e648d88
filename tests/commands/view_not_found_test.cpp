// `view NAME` at a terminal, for a name that is no page: it says so before
// it offers the closest names.
#include <gtest/gtest.h>

#include <string>

#include "base/proc/proc.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

std::string at_terminal(const Vault& v, const std::string& page) {
  proc::Command c("/bin/sh");
  // `script` gives the viewer a terminal; q, typed a moment later, quits
  // the picker.
  c.args({"-c", "(sleep 1; printf q) | script -qefc \"'" SKAV_BINARY "' -d '" + v.root() + "' view '" + page +
                    "'\" /dev/null"});
  auto r = c.run();
  EXPECT_TRUE(r.has_value());
  return r ? r->out : std::string();
}

TEST(ViewNotFound, SaysSoBeforeThePicker) {
  Vault v;
  v.write("Gardening.md", "plain\n");
  v.write("Herbs.md", "plain\n");
  const std::string out = at_terminal(v, "Gardenin");
  const std::size_t said = out.find("Page not found: 'Gardenin'");
  ASSERT_NE(said, std::string::npos) << out;
  EXPECT_LT(said, out.find("1. Gardening")) << out;
}

}  // namespace
}  // namespace skav::testing
