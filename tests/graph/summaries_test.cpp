/*
 * Checks that page_link_summaries gives one entry per scanned file, in scan order. Outlinks come
 * from the scanned records, backlinks from a graph built over the same records, and front matter
 * from the files on disk through the reader passed in. The files must therefore be written before
 * the call, and the directory can go once the summaries are returned.
 */
#include "graph/summaries.hpp"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "graph_fixture.hpp"

namespace skav::graph {
namespace {

// Stands in for the page-rendering layer's reader: the first line after an
// opening "---" becomes {"first": line}.
json::Value fake_frontmatter(std::string_view text) {
  json::Value o = json::Value::Object{};
  if (text.substr(0, 4) == "---\n") {
    // The search starts past the opening marker's own newline: for "---\ntags: [a]\n" it stops at
    // 13, and 13 - 4 leaves the nine characters of "tags: [a]".
    auto end = text.find('\n', 4);
    o["first"] = std::string(text.substr(4, end - 4));
  }
  return o;
}

TEST(PageLinkSummaries, OneEntryPerFileWithLinksFrontmatterAndOrphanFlag) {
  auto dir = std::filesystem::temp_directory_path() / ("skav-summ-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "n");
  std::ofstream(dir / "n/My Page.md") << "---\ntags: [a]\n---\nbody [[B]]\n";
  std::ofstream(dir / "B.md") << "no frontmatter\n";
  // The byte 0xFF cannot occur in UTF-8, which makes this the unreadable file; gone.md is listed
  // below but not written.
  std::ofstream(dir / "bad.md") << "\xFF";

  auto files =
      testing::scan({{"n/My Page.md", {"B", "X", "B"}}, {"B.md", {"My Page"}}, {"bad.md", {}}, {"gone.md", {}}});
  LinkGraph g = LinkGraph::build(RecordLinks(files));
  auto sums = page_link_summaries(files, dir.string(), g, fake_frontmatter);
  std::filesystem::remove_all(dir);

  ASSERT_EQ(sums.size(), 4u);
  EXPECT_EQ(sums[0].name, "My Page");
  EXPECT_EQ(sums[0].slug, "n/my-page");
  EXPECT_EQ(sums[0].outlinks, (std::vector<std::string>{"B", "X", "B"}));
  EXPECT_EQ(sums[0].backlinks, (std::vector<std::string>{"B"}));
  EXPECT_FALSE(sums[0].is_orphan);
  EXPECT_EQ(*json::to_compact(sums[0].frontmatter), R"({"first":"tags: [a]"})");
  EXPECT_EQ(*json::to_compact(sums[1].frontmatter), "{}");
  // My Page links to B twice, and each link gives its own backlink.
  EXPECT_EQ(sums[1].backlinks, (std::vector<std::string>{"My Page", "My Page"}));
  // Unreadable or deleted files give an empty object and nothing else changes.
  EXPECT_EQ(*json::to_compact(sums[2].frontmatter), "{}");
  EXPECT_TRUE(sums[2].is_orphan);
  EXPECT_EQ(*json::to_compact(sums[3].frontmatter), "{}");
  EXPECT_EQ(
      *json::to_compact(sums[3]),
      R"({"name":"gone","path":"gone.md","slug":"gone","frontmatter":{},"outlinks":[],"backlinks":[],"is_orphan":true})");
}

}  // namespace
}  // namespace skav::graph
