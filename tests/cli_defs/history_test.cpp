/*
 * Checks how history command lines turn into typed records, which ones are refused, and what the
 * help says. Accepted lines are unpacked into the record of the chosen subcommand and compared
 * field by field; the checks stop at parsing and do not run the command.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/history.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(HistoryCommand, Records) {
  auto t = nested_record<cmd::History, cmd::history::Timeline>({"history", "timeline"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->limit, 20u);
  t = nested_record<cmd::History, cmd::history::Timeline>({"history", "timeline", "--limit", "5"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->limit, 5u);
  // Zero must survive as a given value and not be mistaken for an absent option, which would yield
  // the default 20.
  t = nested_record<cmd::History, cmd::history::Timeline>({"history", "timeline", "--limit", "0"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->limit, 0u);

  auto p = nested_record<cmd::History, cmd::history::Page>({"history", "page", "My Page"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "My Page");  // no case folding on the command line
  EXPECT_EQ(p->limit, 20u);

  auto l = nested_record<cmd::History, cmd::history::Log>({"history", "log"});
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->since);
  EXPECT_EQ(l->limit, 20u);
  // The time expression is kept as typed, not resolved to a date, and a leading plus sign is
  // accepted: "+7" gives 7.
  l = nested_record<cmd::History, cmd::history::Log>({"history", "log", "--since", "3 days ago", "--limit", "+7"});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->since, "3 days ago");
  EXPECT_EQ(l->limit, 7u);
}

// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds; wrapping would
// turn it into 0, a valid limit. The other rows cover a sign, a word, an empty value, a repeated
// option, a near-miss and a wrongly cased subcommand, and a surplus name.
TEST(HistoryCommand, Rejections) {
  for (const Args& args : std::vector<Args>{
           {"history", "log", "--limit", "-1"},
           {"history", "log", "--limit", "ten"},
           {"history", "timeline", "--limit", ""},
           {"history", "timeline", "--limit", "18446744073709551616"},
           {"history", "timeline", "--limit", "1", "--limit", "2"},
           {"history", "timelines"},
           {"history", "Log"},
           {"history", "page", "a", "b"},
       })
    expect_rejected(args);
}

TEST(HistoryCommand, PageWithoutNameNamesTheArgument) {
  auto cli = parse({"history", "page"});
  // Must be fatal, since error() may be read only when parsing failed.
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().kind, cli::ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(cli.error().exit_code(), 2);
  EXPECT_NE(cli.error().rendered.find("NAME"), std::string::npos) << cli.error().rendered;
}

TEST(HistoryCommand, HelpTexts) {
  auto help = help_of({"history"});
  // The blank line separates the short description from the longer one, and the search is exact,
  // so the spacing counts too.
  EXPECT_NE(help.find("Browse vault history timeline\n\nShows the list of temporal snapshots and "
                      "allows querying graph evolution."),
            std::string::npos)
      << help;
  EXPECT_EQ(help.find("--features"), std::string::npos) << help;
  auto log = help_of({"history", "log"});
  for (const char* part : {"--since <TIME-EXPR>", "E.g. \"2024-01-15\", \"3 days ago\", \"last monday\", \"HEAD~5\"",
                           "Identical vault states (same vault_root_hash) are collapsed into a single entry."})
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
}

}  // namespace
}  // namespace skav::main
