/*
 * Checks the baseline and filter options of `diff`: the records that good command lines produce,
 * the lines that are refused, the wording of a filter rejection and the help text. The record
 * cases run from a table, and the command line is printed with a failed field so the row can be
 * found.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/diff.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(DiffCommand, RecordsFromCommandLines) {
  struct Case {
    Args args;
    std::optional<std::string> from, since;
    std::optional<ChangeCategory> filter;
  };
  // Columns are the arguments, then `from`, `since` and `filter`; empty braces mean the field must
  // stay unset. Both baselines may be given together, and each keeps its own text.
  const std::vector<Case> cases = {
      {{"diff"}, {}, {}, {}},
      {{"diff", "--from", "HEAD~1"}, "HEAD~1", {}, {}},
      {{"diff", "--since", "3 days ago"}, {}, "3 days ago", {}},
      {{"diff", "--from", "main", "--since", "2024-01-15"}, "main", "2024-01-15", {}},
      {{"diff", "--filter", "dead-links"}, {}, {}, ChangeCategory::DeadLinks},
      {{"diff", "--filter", "pages", "--from", "v1"}, "v1", {}, ChangeCategory::Pages},
  };
  for (const auto& c : cases) {
    auto d = record<cmd::Diff>(c.args);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from, c.from) << joined(c.args);
    EXPECT_EQ(d->since, c.since) << joined(c.args);
    EXPECT_EQ(d->filter, c.filter) << joined(c.args);
  }
}

TEST(DiffCommand, Rejections) {
  // Category words must match exactly, hyphen and case included, and a single-value option may not
  // be repeated.
  for (const Args& args : std::vector<Args>{
           {"diff", "--filter", "dead_links"},
           {"diff", "--filter", "deadlinks"},
           {"diff", "--filter", "Pages"},
           {"diff", "--from"},
           {"diff", "HEAD"},
           {"diff", "--from", "a", "--from", "b"},
       })
    expect_rejected(args);
}

TEST(DiffCommand, FilterRejectionListsCategoriesInOrder) {
  auto cli = parse({"diff", "--filter", "Links"});
  ASSERT_FALSE(cli);
  const std::string& text = cli.error().rendered;
  auto p = text.find("pages"), l = text.find("links"), o = text.find("orphans"), d = text.find("dead-links");
  // Checking only the last position is enough: `npos` is the largest value, so a missing earlier
  // word would break one of the comparisons below. The typed `Links` does not count as `links`,
  // since the search is case-sensitive.
  ASSERT_NE(d, std::string::npos) << text;
  EXPECT_LT(p, l);
  EXPECT_LT(l, o);
  EXPECT_LT(o, d);
}

TEST(DiffCommand, Help) {
  auto help = help_of({"diff"});
  for (const char* part : {"Compute graph-level diff against a git ref or historical snapshot", "--from <REF>",
                           "--since <DATE>", "--filter <CATEGORY>",
                           "Baseline date expression (ISO 8601 or natural language; alias for "
                           "--from)",
                           "dead-links", "orphans"})
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
}

}  // namespace
}  // namespace skav::main
