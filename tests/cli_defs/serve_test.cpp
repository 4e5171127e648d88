/*
 * Checks the serve command's options and the duration parser behind --git-poll-interval. Command
 * lines are parsed into cmd::Serve and compared field by field, while refused lines go through
 * expect_all_rejected with a piece of text. Several options require another one, and a value from
 * the environment counts as given for that rule, though a default does not. The ParseDuration
 * tests call cmd::parse_duration directly.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/serve.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, ServeDefaults) {
  cmd::Serve s = parse_as<cmd::Serve>({"serve"});
  EXPECT_EQ(s.port, 3000);
  EXPECT_EQ(s.theme, "default");
  EXPECT_FALSE(s.public_);
  EXPECT_FALSE(s.collab);
  EXPECT_FALSE(s.init_owner);
  EXPECT_EQ(s.owner_name, "Owner");
  EXPECT_FALSE(s.hostname);
  EXPECT_FALSE(s.server_key_seed);
  // This default and the owner name are present without --collab, although typing either option
  // would require further flags.
  EXPECT_EQ(s.git_poll_interval, cmd::Seconds{30});
  EXPECT_FALSE(s.safe_mode);
  EXPECT_TRUE(s.scan.exclude.empty());
}

TEST_F(Reports, ServeOptions) {
  EXPECT_EQ(parse_as<cmd::Serve>({"serve", "-p", "8080"}).port, 8080);
  EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--port", "8080"}).port, 8080);
  // 0 and 65535 are the two ends of the accepted range; 65536, one more than 16 bits can hold, is
  // among the refused values below.
  EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--port", "0"}).port, 0);
  EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--port", "65535"}).port, 65535);

  cmd::Serve owner = parse_as<cmd::Serve>({"serve", "--collab", "--init-owner", "--owner-name", "Jo", "--public", "pub",
                                           "--theme", "dark", "--hostname", "wiki.example.org", "--server-key-seed",
                                           "w1 w2", "--git-poll-interval", "1m", "--safe-mode", "--exclude", "drafts"});
  EXPECT_TRUE(owner.collab);
  EXPECT_TRUE(owner.init_owner);
  EXPECT_EQ(owner.owner_name, "Jo");
  EXPECT_EQ(owner.public_, "pub");
  EXPECT_EQ(owner.theme, "dark");
  EXPECT_EQ(owner.hostname, "wiki.example.org");
  EXPECT_EQ(owner.server_key_seed, "w1 w2");
  // The unit is applied while parsing: 1m is stored as 60 seconds.
  EXPECT_EQ(owner.git_poll_interval, cmd::Seconds{60});
  EXPECT_TRUE(owner.safe_mode);
  EXPECT_EQ(owner.scan.exclude, (std::vector<std::string>{"drafts"}));

  EXPECT_TRUE(parse_as<cmd::Serve>({"serve", "--safe-mode"}).safe_mode);

  // The duration line includes --collab, so that its failure comes from the bad value and not from
  // the missing requirement.
  expect_all_rejected({
      {{"serve", "--port", "65536"}, "65536"},
      {{"serve", "--port", "-1"}, "--port"},
      {{"serve", "--port", "80a"}, "80a"},
      {{"serve", "notes"}, "notes"},
      {{"serve", "--git-poll-interval", "5d", "--collab"}, "invalid duration: 5d"},
  });
}

TEST_F(Reports, ServeRequirementsAreCheckedForGivenValuesOnly) {
  // The requirements form a chain: --owner-name needs --init-owner, which in turn needs --collab.
  // The second line gives --collab to reach the inner link.
  expect_all_rejected({
      {{"serve", "--init-owner"}, "--collab"},
      {{"serve", "--collab", "--owner-name", "Jo"}, "--init-owner"},
      {{"serve", "--hostname", "wiki.example.org"}, "--collab"},
      {{"serve", "--server-key-seed", "w1 w2"}, "--collab"},
      {{"serve", "--git-poll-interval", "30s"}, "--collab"},
  });
  for (const char* var : {"SKAV_HOSTNAME", "SKAV_SERVER_KEY_SEED"}) {
    EnvGuard env(var, "from-env");
    cmd::Serve s = parse_as<cmd::Serve>({"serve", "--collab"});
    // Selects the field that belongs to the variable, so one loop body serves both.
    const auto& field = std::string(var) == "SKAV_HOSTNAME" ? s.hostname : s.server_key_seed;
    EXPECT_EQ(field, "from-env") << var;
    // With the variable still set, a plain serve fails although no option was typed. Setting
    // either variable globally therefore makes --collab necessary for serve.
    expect_all_rejected({{{"serve"}, "--collab"}});
  }
  {
    EnvGuard env("SKAV_HOSTNAME", "env.example.org");
    // The option on the command line replaces the environment's value.
    EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--collab", "--hostname", "cli.example.org"}).hostname, "cli.example.org");
  }
  {
    EnvGuard env("SKAV_SERVER_KEY_SEED", "env words");
    EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--collab", "--server-key-seed", "cli words"}).server_key_seed,
              "cli words");
  }
}

TEST_F(Reports, SecretSeedNeverShowsInHelp) {
  // The variables must be set before the help is rendered, or there would be no value that could
  // leak. The help may show the variable's name, but not the first word of its value.
  EnvGuard seed("SKAV_SERVER_KEY_SEED", "abandon ability able about above absent");
  EnvGuard host("SKAV_HOSTNAME", "host.example.org");
  for (const char* command : {"serve", "derive-ssh-key"}) {
    std::string help = help_of({command});
    EXPECT_TRUE(contains(help, "SKAV_SERVER_KEY_SEED")) << help;
    EXPECT_FALSE(contains(help, "abandon")) << help;
  }
}

TEST(ParseDuration, AcceptedValues) {
  // A number without a unit means seconds. Space is dropped at both ends and before the unit, so "
  // 10 m " gives 10 * 60 = 600; the no-break and ideographic spaces count as space too.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"0", 0},
      {"0s", 0},
      {"00", 0},
      {"45", 45},
      {"45s", 45},
      {"1m", 60},
      {"2h", 7200},
      {" 10 m ", 600},
      {"+5s", 5},
      {"\t3h\n", 10800},
      {"\u00a07m\u3000", 420},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, seconds] : cases) {
    auto d = cmd::parse_duration(text);
    // Stops before the count is read, since a failed parse holds only an error.
    ASSERT_TRUE(d) << "'" << text << "': " << d.error();
    EXPECT_EQ(d->count(), seconds) << "'" << text << "'";
  }
}

TEST(ParseDuration, RejectedValues) {
  // Only one whole number with one lowercase unit is taken, so 1h30m and 5S fail. The message
  // quotes the text after trimming: "  5d  " is reported as 5d. 18446744073709551616 is one above
  // the largest 64-bit value and is refused, not wrapped to 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid duration: "},
      {"s", "invalid duration: s"},
      {"5d", "invalid duration: 5d"},
      {"5S", "invalid duration: 5S"},
      {"1h30m", "invalid duration: 1h30m"},
      {"1.5m", "invalid duration: 1.5m"},
      {"-5s", "invalid duration: -5s"},
      {"+", "invalid duration: +"},
      {"++5", "invalid duration: ++5"},
      {"  5d  ", "invalid duration: 5d"},
      {"18446744073709551616", "invalid duration: 18446744073709551616"},
      // Beyond 64 bits of seconds once the unit is applied.
      {"18446744073709551615h", "invalid duration: 18446744073709551615h"},
  };
  for (const auto& [text, message] : cases) {
    auto d = cmd::parse_duration(text);
    ASSERT_FALSE(d) << "'" << text << "' gave " << d->count();
    EXPECT_EQ(d.error(), message);
  }
}

}  // namespace
}  // namespace skav::main
