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

// A history loaded ahead is taken as the current one while the snapshot
// store stands as it did when that load began, and only then; it is
// handed over once.
TEST(HistoryCache, TakesAHistoryLoadedAheadWhileTheStoreStandsAsItWas) {
  skav::testing::TempDir vault;
  vault.write("Alpha.md", "# Alpha\n");
  ASSERT_EQ(skav::testing::run_skav({"-d", vault.path(), "index"}).status, 0);
  vault.write("Alpha.md", "# Alpha\n\n[[Beta]]\n");
  ASSERT_EQ(skav::testing::run_skav({"-d", vault.path(), "index"}).status, 0);

  HistoryPreload ahead(vault.path());
  EXPECT_EQ(ahead.vault_root(), vault.path());
  HistoryPreload::Loaded loaded = ahead.take();
  ASSERT_NE(loaded.state, nullptr);
  EXPECT_FALSE(loaded.state->newest_id().empty());
  EXPECT_EQ(ahead.take().state, nullptr);
  const HistoryCache standing(vault.path());
  standing.adopt(loaded);
  EXPECT_EQ(standing.current().get(), loaded.state.get());
  EXPECT_EQ(standing.unchanged().get(), loaded.state.get());

  // A snapshot taken after the load began: the cache looks again.
  HistoryPreload::Loaded stale = HistoryPreload(vault.path()).take();
  ASSERT_NE(stale.state, nullptr);
  vault.write("Beta.md", "# Beta\n");
  ASSERT_EQ(skav::testing::run_skav({"-d", vault.path(), "index"}).status, 0);
  const HistoryCache moved(vault.path());
  moved.adopt(stale);
  EXPECT_EQ(moved.unchanged(), nullptr);
  const auto now = moved.current();
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now.get(), stale.state.get());
  EXPECT_NE(now->newest_id(), stale.state->newest_id());
  EXPECT_EQ(now->newest_id(), HistoryState::load(vault.path())->newest_id());
}

}  // namespace
}  // namespace skav::web
