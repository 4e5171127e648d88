// A .skav/config.toml whose [parse] table does not read is told the same
// way by every command that reads the vault's pages: `build` fails with
// it, the others warn once on standard error and go on as without it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

constexpr const char* kMessage = "failed to load [parse] config: malformed [parse] config in .skav/config.toml: ";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(ConfigErrors, EveryCommandThatReadsPagesTellsOfAMalformedParseTable) {
  Vault v;
  v.write("a.md", "# A\n\nSee [[b]].\n");
  v.write("b.md", "# B\n");
  v.write(".skav/config.toml", "[parse\ndefault = 1\n");
  struct Case {
    std::vector<std::string> args;
    int status;  // as without the table
  };
  const std::vector<Case> warned = {
      {{"index"}, 0}, {{"list"}, 0}, {{"stats"}, 0}, {{"links", "a"}, 0}, {{"search", "see"}, 0},
  };
  for (const Case& c : warned) {
    SCOPED_TRACE(c.args.front());
    const auto r = v.table(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(count_of(r.err, std::string("warning: ") + kMessage), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with(std::string("warning: ") + kMessage)) << r.err;
    EXPECT_FALSE(r.out.empty());
  }
  // `check` reports the vault as before, the warning beside it.
  const auto check = v.table({"check"});
  EXPECT_EQ(count_of(check.err, std::string("warning: ") + kMessage), 1u) << check.err;

  const auto build = v.table({"build", "--out-dir", v.path("out")});
  EXPECT_EQ(build.status, 1);
  EXPECT_TRUE(build.err.starts_with(std::string("Error: ") + kMessage)) << build.err;
  EXPECT_EQ(count_of(build.err, kMessage), 1u) << build.err;

  // A table that reads says nothing.
  v.write(".skav/config.toml", "[parse]\ndefault = \"commonmark\"\n");
  EXPECT_EQ(v.table({"index"}).err.find("warning"), std::string::npos);
}

}  // namespace
}  // namespace skav::testing
