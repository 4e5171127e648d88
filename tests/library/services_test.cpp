// A front other than the command line opens a vault, re-indexes it, walks
// its links, explains a literal and suggests page names, and every failure
// comes back as a value with a kind.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/fuzzy/fuzzy.hpp"
#include "commands/vault_fixture.hpp"
#include "graph/pages.hpp"
#include "reason/explain.hpp"
#include "reason/theory_build.hpp"
#include "vault/reindex.hpp"
#include "vault/vault.hpp"

namespace skav {
namespace {

TEST(Services, AFrontWithoutTheCommandLineUsesTheVault) {
  testing::Vault v;
  // Missing has no page in this vault, so its link is the single dead one counted below, yet the
  // walk still reports it as a target.
  v.write("Home.md", "# Home\n\nSee [[Plan]] and [[Missing]].\n");
  v.write("Plan.md", "# Plan\n\nBack to [[Home]], on to [[Planning]].\n");
  v.write("Planning.md", "# Planning\n");
  v.write("rules.tvl", "(given bird)\n(normally r1 bird flies)\n");
  const vault::OpenOptions open{.dir = v.root(), .log = [](std::string_view) {}};

  // The re-index has to come before the load: it fills the cache that lets the load report zero
  // hashed files.
  auto report = vault::reindex({.open = open});
  ASSERT_TRUE(report) << report.error().report();
  // Three Markdown pages and rules.tvl make the four files.
  EXPECT_EQ(report->summary.files_scanned, 4u);
  EXPECT_EQ(report->summary.dead_links, 1u);

  auto loaded = vault::load(open);
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(loaded->counters.files_hashed, 0u);  // the re-index left a warm cache

  // Hop 1 holds Home's own links, Missing and Plan; hop 2 holds Plan's, Planning and Home. The
  // start page is listed again because Plan links back to it. Comparing whole vectors makes the
  // order part of the check.
  const auto walked = loaded->graph.walk("Home", 2, graph::WalkDirection::Forward);
  std::vector<std::string> targets;
  for (const auto& link : walked) targets.push_back(link.target + "@" + std::to_string(link.hop));
  EXPECT_EQ(targets, (std::vector<std::string>{"Missing@1", "Plan@1", "Planning@2", "Home@2"}));

  // "Plann" is one letter away from "Plan" and three from "Planning", so the nearest match is
  // "Plan".
  auto nearest = graph::find_page("Plann", loaded->page_index, graph::PageMatch::OrNearest);
  ASSERT_TRUE(nearest);
  EXPECT_EQ(*nearest, "Plan");
  // Exact matching gives no neighbour, just an error whose kind a front can branch on.
  auto unknown = graph::find_page("Nowhere", loaded->page_index, graph::PageMatch::Exact);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fuzzy::rank_matches(fuzzy::page_candidates(loaded->files), "Planing", 16, 3).empty());

  auto theory = reason::build_vault_theory(loaded->root, loaded->files, {.use_cache = false});
  ASSERT_TRUE(theory) << theory.error().report();
  // The fact bird fires the rule r1 and nothing argues against flies, so the literal holds
  // defeasibly, written "+d".
  auto why = reason::explain_literal(theory->reasoning, "flies", 10);
  ASSERT_TRUE(why);
  ASSERT_TRUE(std::holds_alternative<reason::LiteralExplanation>(*why));
  EXPECT_EQ(std::get<reason::LiteralExplanation>(*why).conclusion_type, "+d");
  // An unknown literal fails with the error and, beside it, a list of suggestions, here "flies"
  // before "bird".
  auto missing = reason::explain_literal(theory->reasoning, "flie", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().suggestions, (std::vector<std::string>{"flies", "bird"}));

  // An absent folder comes back as an error value too, and its message says which step failed.
  auto nowhere = vault::load({.dir = v.root() + "/absent"});
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().message().find("Cannot resolve vault directory"), std::string::npos);
}

}  // namespace
}  // namespace skav
