// The history the page views read: a page's evolution and link ages come
// out the same before the states by page are made (read record by record)
// as after.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "web/services/view_cache.hpp"

namespace skav::web {
namespace {

struct HistoryAsk {
  std::string page;
  std::vector<std::string> targets;
};

TEST(HistoryState, AnswersAlikeBeforeAndAfterItsPageLookupsAreMade) {
  skav::testing::TempDir vault;
  vault.write("Alpha.md", "# Alpha\n\nFirst.\n");
  vault.write("Beta.md", "# Beta\n\nSee [[Alpha]].\n");
  ASSERT_EQ(skav::testing::run_skav({"-d", vault.path(), "index"}).status, 0);
  vault.write("Alpha.md", "# Alpha\n\nFirst, then [[Beta]] and [[Gamma]].\n");
  vault.write("Gamma.md", "# Gamma\n\n[[Alpha]] [[Beta]]\n");
  ASSERT_EQ(skav::testing::run_skav({"-d", vault.path(), "index"}).status, 0);
  vault.write("Beta.md", "# Beta\n\nNo links now.\n");
  ASSERT_EQ(skav::testing::run_skav({"-d", vault.path(), "index"}).status, 0);

  const auto reading = HistoryState::load(vault.path());  // its lookups never made
  const auto looking = HistoryState::load(vault.path());
  looking->wait_for_lookups();
  ASSERT_FALSE(reading->newest_id().empty());

  const std::vector<HistoryAsk> asks = {
      {"Alpha", {"Beta", "Gamma"}},
      {"Beta", {"Alpha"}},
      {"Gamma", {"Alpha", "Beta", "Missing"}},
      {"Missing", {"Alpha"}},
  };
  for (const HistoryAsk& ask : asks) {
    const auto read = reading->page_evolution(ask.page);
    const auto looked = looking->page_evolution(ask.page);
    EXPECT_EQ(read, looked) << ask.page;
    EXPECT_EQ(reading->link_first_seen(ask.page, ask.targets), looking->link_first_seen(ask.page, ask.targets))
        << ask.page;
  }
  // The answers compared are not empty ones.
  const auto alpha = looking->page_evolution("Alpha");
  ASSERT_TRUE(alpha.has_value());
  EXPECT_FALSE(alpha->recent_changes.empty());
  const std::map<std::string, std::string> seen = looking->link_first_seen("Gamma", {"Alpha", "Beta"});
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.contains("alpha"));
}

}  // namespace
}  // namespace skav::web
