/*
 * Runs lay_out on hand-made, generated and degenerate graphs and checks the positions it gives
 * back. Repeated and single-core runs must agree exactly, while the shape checks look at rounding,
 * spread and how close linked nodes lie. Positions are read by node number, so an edge's source
 * and target index straight into the result.
 */
#include "graph/layout.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/generated_links.hpp"

namespace skav::graph {
namespace {

std::vector<LayoutEdge> generated(int nodes) {
  std::vector<LayoutEdge> out;
  for (auto [a, b] : skav::testing::generated_links(nodes))
    out.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
  return out;
}

double distance(const LayoutPoint& a, const LayoutPoint& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The same on one core as on all of them: the threads share out the
// nodes, never the sums.
TEST(GraphLayout, TheSameGraphGetsTheSamePositions) {
  // The lowest core in the current mask is picked because core 0 need not be one this process may
  // use.
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  for (int nodes : {300, 3000}) {  // all pairs, then the tree
    const auto edges = generated(nodes);
    auto a = lay_out(nodes, edges), b = lay_out(nodes, edges);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    auto alone = lay_out(nodes, edges);
    // Put back before the results are asserted, so that a failed layout doesn't leave later tests
    // on one core.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(a && b && alone);
    EXPECT_TRUE(*a == *b) << nodes;
    EXPECT_TRUE(*a == *alone) << nodes;
  }
}

// Every shape comes out finite, kept to a tenth, and spread: no two nodes
// on one spot unless the graph is too small to spread, and linked nodes
// nearer each other than nodes in general.
TEST(GraphLayout, PositionsAreFiniteRoundedAndSpread) {
  struct Case {
    std::string name;
    std::size_t nodes;
    std::vector<LayoutEdge> edges;
  };
  std::vector<Case> cases = {
      {"two linked", 2, {{0, 1}}},
      {"two apart", 2, {}},
      {"a loop and a pair", 3, {{0, 0}, {1, 2}}},
      {"three parts", 9, {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {5, 3}}},
      {"a star", 40, {}},
      {"a chain both ways", 30, {}},
      {"generated, all pairs", 800, generated(800)},
      {"generated, tree", 2500, generated(2500)},
  };
  // Filled by position: 4 is the star and 5 the chain, so a case added above them shifts these
  // indexes.
  for (std::uint32_t i = 1; i < 40; ++i) cases[4].edges.push_back({i, 0});
  for (std::uint32_t i = 1; i < 30; ++i) cases[5].edges.insert(cases[5].edges.end(), {{i - 1, i}, {i, i - 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lay_out(c.nodes, c.edges);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), c.nodes);
    for (const LayoutPoint& p : *got) {
      ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
      EXPECT_EQ(p.x * 10, std::round(p.x * 10));
      EXPECT_EQ(p.y * 10, std::round(p.y * 10));
    }
    std::vector<std::pair<double, double>> spots;
    for (const LayoutPoint& p : *got) spots.push_back({p.x, p.y});
    std::sort(spots.begin(), spots.end());
    const auto distinct = std::unique(spots.begin(), spots.end()) - spots.begin();
    // For the small cases this means all distinct: 0.98 * 40 is 39.2, so 39 spots fail. With 2500
    // nodes, 2450 spots are enough.
    EXPECT_GE(static_cast<double>(distinct), 0.98 * static_cast<double>(c.nodes));
    double linked = 0, any = 0;
    std::size_t pairs = 0, links = 0;
    // Self-links are left out, as their zero length would pull the average down.
    for (const LayoutEdge& e : c.edges)
      if (e.source != e.target) linked += distance((*got)[e.source], (*got)[e.target]), ++links;
    // Samples large graphs: 2500 nodes give a step of 13, under 200 nodes the step is 1 and every
    // pair counts.
    for (std::size_t a = 0; a < c.nodes; a += 1 + c.nodes / 200)
      for (std::size_t b = a + 1; b < c.nodes; b += 1 + c.nodes / 200) any += distance((*got)[a], (*got)[b]), ++pairs;
    // With two linked nodes both averages are the same distance, so the strict comparison could
    // not hold.
    if (links > 0 && c.nodes > 3) {
      EXPECT_LT(linked / links, any / pairs);
    }
  }
}

TEST(GraphLayout, EmptyAndSingleGraphs) {
  auto none = lay_out(0, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::vector<LayoutEdge> loop = {{0, 0}};
  for (const auto& edges : {std::vector<LayoutEdge>{}, loop}) {
    auto one = lay_out(1, edges);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], (LayoutPoint{0, 0}));
  }
}

TEST(GraphLayout, AnEdgePastTheLastNodeIsAnError) {
  // The first edge is valid; node 2 in the second is one too many for two nodes, numbered 0 and 1.
  const std::vector<LayoutEdge> edges = {{0, 1}, {1, 2}};
  auto got = lay_out(2, edges);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("past the last"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace skav::graph
