// The positions a build keeps for the next one are only ever the layout of
// the very same graph: whatever stands in the file's place, the answer is
// the one laying out afresh gives, and the file then holds this graph's.
#include "site/graph_positions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/generated_links.hpp"
#include "support/temp_dir.hpp"

namespace skav::site {
namespace {

using skav::testing::TempDir;
namespace stdfs = std::filesystem;

// The same node count gives the graph its edges in the form lay_out takes; the casts are there
// because braces refuse a narrowing conversion from int.
std::vector<graph::LayoutEdge> links(int nodes) {
  std::vector<graph::LayoutEdge> out;
  for (auto [a, b] : skav::testing::generated_links(nodes))
    out.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
  return out;
}

TEST(GraphPositions, AlwaysTheLayoutOfThisGraph) {
  const auto edges = links(300);
  // The reference for every case, computed without touching a file.
  const auto fresh = graph::lay_out(300, edges);
  ASSERT_TRUE(fresh);
  const std::string file(kGraphPositionsFile);
  struct Case {
    const char* name;
    // Puts something in the file's place before the call under test. An ASSERT inside one of these
    // returns from the lambda only, and the test body carries on.
    std::function<void(const TempDir&, const OutputDir&)> before;
  };
  const Case cases[] = {
      {"no file", [](const TempDir&, const OutputDir&) {}},
      {"this graph's",
       [&](const TempDir&, const OutputDir& out) { ASSERT_TRUE(kept_layout(out.root() + "/" + file, 300, edges)); }},
      {"another graph's",
       [&](const TempDir&, const OutputDir& out) {
         // Same node count but other edges, so a match on the number of nodes alone would wrongly
         // accept this file.
         ASSERT_TRUE(kept_layout(out.root() + "/" + file, 300, links(200)));
       }},
      {"fewer nodes",
       [&](const TempDir&, const OutputDir& out) {
         // No edges are passed, since one that named node 299 would be an error in a graph of 299
         // nodes.
         ASSERT_TRUE(kept_layout(out.root() + "/" + file, 299, std::span(edges).first(0)));
       }},
      {"garbage", [&](const TempDir& t, const OutputDir&) { t.write("out/" + file, std::string(2462, 'x')); }},
      {"cut short",
       [&](const TempDir& t, const OutputDir& out) {
         ASSERT_TRUE(kept_layout(out.root() + "/" + file, 300, edges));
         // Starts as this graph's own file, so what is left has a genuine beginning and only its
         // end is gone.
         stdfs::resize_file(t.file("out/" + file), 1000);
       }},
      {"a folder", [&](const TempDir& t, const OutputDir&) { stdfs::create_directories(t.file("out/" + file)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no file carries over from the one before.
    TempDir tmp;
    auto out = OutputDir::open(tmp.file("out"));
    ASSERT_TRUE(out);
    c.before(tmp, *out);
    auto got = kept_layout(tmp.file("out/" + file), 300, edges);
    ASSERT_TRUE(got);
    // Exact equality, with no tolerance for rounding.
    EXPECT_TRUE(*got == *fresh);
    // False for the folder case, where the layout still has to be right but there is no file to
    // read back.
    if (stdfs::is_regular_file(tmp.file("out/" + file))) {
      // Read back, not laid out: the same again.
      auto again = kept_layout(tmp.file("out/" + file), 300, edges);
      ASSERT_TRUE(again);
      EXPECT_TRUE(*again == *fresh);
    }
  }
}

TEST(GraphPositions, AnEdgePastTheLastNodeIsStillAnError) {
  TempDir tmp;
  auto out = OutputDir::open(tmp.file("out"));
  ASSERT_TRUE(out);
  // With two nodes the valid numbers are 0 and 1, so 5 is out of range.
  const std::vector<graph::LayoutEdge> edges = {{0, 5}};
  EXPECT_FALSE(kept_layout(tmp.file("out/" + std::string(kGraphPositionsFile)), 2, edges));
  // The output folder was opened above, so the file's absence shows that a failed layout leaves
  // nothing behind for the next build.
  EXPECT_FALSE(stdfs::exists(tmp.file("out/" + std::string(kGraphPositionsFile))));
}

}  // namespace
}  // namespace skav::site
