/*
 * Checks the `watch` subcommand through its parsed record, its errors and its help. The record
 * holds the command's own options beside a nested set of scan options, so the tests also mix the
 * two in different orders and check where they land in the help.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/watch.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(WatchCommand, Defaults) {
  auto w = record<cmd::Watch>({"watch"});
  // Stops here on a failed parse, since the optional would be empty and must not be read below.
  ASSERT_TRUE(w);
  EXPECT_EQ(w->debounce, 150u);
  EXPECT_FALSE(w->exec);
  EXPECT_TRUE(w->scan.exclude.empty());
  EXPECT_FALSE(w->scan.include_hidden);
}

TEST(WatchCommand, DebounceRange) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;  // nullopt: rejected
  };
  // The accepted values are the inclusive ends 10 and 5000 plus one with a leading plus sign; 9
  // and 5001 lie just outside. An empty expectation sends the case to the rejection branch.
  for (const auto& c : std::vector<Case>{{"10", 10},
                                         {"5000", 5000},
                                         {"+20", 20},
                                         {"9", {}},
                                         {"5001", {}},
                                         {"0", {}},
                                         {"1.5", {}},
                                         {"-5", {}},
                                         {"100ms", {}},
                                         {"", {}},
                                         {"18446744073709551616", {}}}) {
    Args args{"watch", "--debounce", c.value};
    if (c.expected) {
      auto w = record<cmd::Watch>(args);
      ASSERT_TRUE(w);
      EXPECT_EQ(w->debounce, *c.expected) << c.value;
    } else {
      expect_rejected(args);
    }
  }
}

TEST(WatchCommand, OutOfRangeMessageNamesValueAndRange) {
  auto cli = parse({"watch", "--debounce", "5001"});
  ASSERT_FALSE(cli);
  EXPECT_NE(cli.error().message.find("5001"), std::string::npos) << cli.error().message;
  EXPECT_NE(cli.error().message.find("10"), std::string::npos) << cli.error().message;
  EXPECT_NE(cli.error().message.find("5000"), std::string::npos) << cli.error().message;
}

TEST(WatchCommand, ExecAndScanOptionsInAnyOrder) {
  // Both lines must give the same record. A before B in the exclusion list shows that repeated
  // options keep the order they were typed in.
  for (const Args& args : std::vector<Args>{
           {"watch", "--exclude", "A", "--debounce", "300", "--exclude", "B", "--include-hidden", "--exec",
            "jq -c . >> events.log"},
           {"watch", "--include-hidden", "--exec", "jq -c . >> events.log", "--exclude", "A", "--exclude", "B",
            "--debounce", "300"},
       }) {
    auto w = record<cmd::Watch>(args);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->debounce, 300u);
    EXPECT_EQ(w->exec, "jq -c . >> events.log");
    EXPECT_EQ(w->scan.exclude, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(w->scan.include_hidden);
  }
  expect_rejected({"watch", "--exec", "a", "--exec", "b"});
  expect_rejected({"watch", "--debounce"});
}

TEST(WatchCommand, HelpShowsOwnAboutThenScanOptions) {
  auto help = help_of({"watch"});
  EXPECT_NE(help.find("Watch vault for file changes and emit NDJSON graph events"), std::string::npos) << help;
  auto debounce = help.find("--debounce <DEBOUNCE>");
  auto exec = help.find("--exec <EXEC>");
  auto exclude = help.find("--exclude <PATTERN>");
  auto hidden = help.find("--include-hidden");
  // Testing the last position alone is enough: npos is the largest size value, so a missing
  // earlier option would fail one of the comparisons below.
  ASSERT_NE(hidden, std::string::npos) << help;
  EXPECT_LT(debounce, exec);
  EXPECT_LT(exec, exclude);
  EXPECT_LT(exclude, hidden);
  // The description of the shared scan options must not show up in the command's own help.
  EXPECT_EQ(help.find("Vault scanning exclusion flags"), std::string::npos) << help;
}

}  // namespace
}  // namespace skav::main
