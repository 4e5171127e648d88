// The export listing, the order of page names and the inputs of the graph
// export: slugs and frontmatter tags.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_layers/temp_dir.hpp"
#include "graph/export.hpp"
#include "graph/listing.hpp"
#include "graph/pages.hpp"
#include "graph_fixture.hpp"

namespace skav::graph {
namespace {

using testing::scan;
using Names = std::vector<std::string>;

TEST(SortByName, CaseAsideStableAmongEqualKeys) {
  // The three spellings of alpha share a key and keep the order they came in. So do the two
  // accented names, which sort after "Zed" because their first letter lies beyond ASCII.
  Names names{"beta", "Alpha", "\u00c9cole", "alpha", "Zed", "ALPHA", "\u00e9cole"};
  sort_by_name(names, [](const std::string& n) -> const std::string& { return n; });
  EXPECT_EQ(names, (Names{"Alpha", "alpha", "ALPHA", "beta", "Zed", "\u00c9cole", "\u00e9cole"}));
  EXPECT_EQ(name_sort_key("MiXeD \u00c4"), "mixed \u00e4");
}

TEST(ListGraph, NodesByNameWithPathsAndEachPairOnce) {
  // Two files share the name Alpha and give one node, listed with the first file's path. Ghost has
  // no file and so no path, and the doubled link to Alpha is one edge.
  auto files = scan({{"b/beta.md", {"Alpha", "Alpha", "Ghost"}}, {"Alpha.md", {"beta"}}, {"x/Alpha.md", {}}});
  const LinkGraph g = LinkGraph::build(files, build_target_map(files));
  const GraphListing l = list_graph(g, files);
  EXPECT_EQ(l.nodes, (std::vector<ListedNode>{{"Alpha", "Alpha.md"}, {"beta", "b/beta.md"}, {"Ghost", std::nullopt}}));
  EXPECT_EQ(l.edges, (std::vector<ListedEdge>{{"Alpha", "beta"}, {"beta", "Alpha"}, {"beta", "Ghost"}}));
}

TEST(SlugMap, LaterFileOfANameWinsAndSharedSlugsAreCollisions) {
  auto files = scan({{"Notes/My Page.md", {}}, {"notes/my-page.md", {}}, {"Other.md", {}}, {"b/Other.md", {}}});
  std::vector<SlugCollision> collisions;
  const SlugMap slugs = slug_map(files, collisions);
  // The slugs "other" and "b/other" differ, so this shared name is no collision; the map just
  // keeps the later file's.
  EXPECT_EQ(slugs.at("Other"), "b/other");
  ASSERT_EQ(collisions.size(), 1u);
  EXPECT_EQ(collisions[0].slug, slugs.at("My Page"));
  EXPECT_EQ(collisions[0].paths, (Names{"Notes/My Page.md", "notes/my-page.md"}));
}

TEST(SlugMap, SharedSlugsComeInSlugOrderWithTheirFilesInScanOrder) {
  // Three spellings come to "z-b" and two to "a". m has its slug to itself and isn't reported.
  auto files = scan({{"z b.md", {}}, {"A.md", {}}, {"Z-B.md", {}}, {"a.md", {}}, {"z-b.md", {}}, {"m.md", {}}});
  std::vector<SlugCollision> collisions;
  (void)slug_map(files, collisions);
  EXPECT_EQ(collisions, (std::vector<SlugCollision>{{"a", {"A.md", "a.md"}}, {"z-b", {"z b.md", "Z-B.md", "z-b.md"}}}));
}

TEST(PageTags, TextItemsOfTheFrontmatterTagsList) {
  TempDir dir;
  std::ofstream(dir / "A.md") << "---\ntags: [one, 2, two]\n---\nbody\n";
  std::ofstream(dir / "B.md") << "no frontmatter\n";
  std::ofstream(dir / "C.md") << "---\ntitle: x\n---\n";
  auto files = scan({{"A.md", {}}, {"B.md", {}}, {"C.md", {}}, {"Missing.md", {}}});
  const TagsMap tags = page_tags(dir.path(), files);
  // Neither a page without frontmatter or tags nor Missing.md, which was never written, gets an
  // entry or stops the others.
  EXPECT_EQ(tags.size(), 1u);
  // The 2 is read as a number, not as text, and is left out.
  EXPECT_EQ(tags.at("A"), (Names{"one", "two"}));
}

}  // namespace
}  // namespace skav::graph
