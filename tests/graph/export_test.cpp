/*
 * Checks the JSON graph export in its three forms, a document tree, a text and a size, which must
 * agree with one another. Most tests build a link graph from short page specs, derive the slug map
 * from the same specs and compare the result with exact text or single members. Object keys come
 * out in alphabetical order, and nodes and edges are sorted by key, so whole documents can be
 * compared as strings. One test starts from a prepared index of pages instead of a link graph, and
 * the position tests add coordinates from a layout function.
 */
#include "graph/export.hpp"

#include <map>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "graph_fixture.hpp"
#include "scanner/names.hpp"
#include "support/json_member.hpp"

namespace skav::graph {
namespace {

using testing::graph_of;
using testing::PageSpec;

// Maps each page name to its slug, both taken from the path; the links in a spec are ignored, so
// callers may leave them out. Targets without a page get no entry, and the export then uses the
// bare name as their key. If two paths give the same name, the later one wins.
SlugMap slugs_of(const std::vector<PageSpec>& pages) {
  SlugMap m;
  for (const auto& p : pages) m[scanner::page_name_of(p.path)] = scanner::page_slug(p.path);
  return m;
}

// The timestamp is fixed so that the text is repeatable. If serialising fails, the error message
// is returned in place of the text and shows up in the failed comparison.
std::string exported(const std::vector<PageSpec>& pages, const TagsMap& tags = {}) {
  auto text =
      json::to_compact(export_graph_json(graph_of(pages), slugs_of(pages), tags, "v", "2024-01-02T03:04:05.000Z"));
  return text ? *text : text.error().message();
}

// Closes every expected document, since "options" sorts after "attributes", "edges" and "nodes".
constexpr const char* kOptions = R"("options":{"allowSelfLoops":true,"multi":false,"type":"directed"})";

TEST(GraphExport, EmptyVaultKeepsFormatAndOptions) {
  EXPECT_EQ(exported({}),
            std::string(R"({"attributes":{"format":"skav-graph/v1","generated_at":"2024-01-02T03:04:05.000Z",)"
                        R"("vault":{"links":0,"name":"v","pages":0}},"edges":[],"nodes":[],)") +
                kOptions + "}");
}

// The target "Lost" has no page, so it appears as a dead node keyed by its bare name, and it sorts
// before "my-page" because capitals come first. The page count covers real pages only and stays at
// 1. "My Page" is an orphan although it links out, because being an orphan depends on backlinks.
TEST(GraphExport, PageWithADeadLinkExactText) {
  std::string expected =
      std::string(R"({"attributes":{"format":"skav-graph/v1","generated_at":"2024-01-02T03:04:05.000Z",)"
                  R"("vault":{"links":1,"name":"v","pages":1}},)"
                  R"("edges":[{"attributes":{},"key":"my-page->Lost","source":"my-page","target":"Lost"}],)"
                  R"("nodes":[)"
                  R"({"attributes":{"backlink_count":1,"is_dead":true,"is_orphan":false,"label":"Lost",)"
                  R"("outlink_count":0,"slug":"Lost","tags":[]},"key":"Lost"},)"
                  R"({"attributes":{"backlink_count":0,"is_dead":false,"is_orphan":true,"label":"My Page",)"
                  R"("outlink_count":1,"slug":"my-page","tags":["a","b"]},"key":"my-page"}],)") +
      kOptions + "}";
  EXPECT_EQ(exported({{"My Page.md", {"Lost"}}}, {{"My Page", {"a", "b"}}}), expected);
}

TEST(GraphExport, RepeatedLinksGiveOneEdgeButCountInTheNodes) {
  auto doc = export_graph_json(graph_of({{"A.md", {"B", "B", "B"}}, {"B.md", {}}}),
                               slugs_of({{"A.md", {}}, {"B.md", {}}}), {}, "v", "t");
  ASSERT_EQ(skav::testing::member(doc, "edges").as_array().size(), 1u);
  // The vault total counts the link once, as the edge list does, while the two node counters below
  // keep all three repeats.
  EXPECT_EQ(
      skav::testing::member(skav::testing::member(skav::testing::member(doc, "attributes"), "vault"), "links").as_u64(),
      1u);
  const auto& nodes = skav::testing::member(doc, "nodes").as_array();
  EXPECT_EQ(skav::testing::member(nodes[0], "key").as_string(), "a");
  EXPECT_EQ(skav::testing::member(skav::testing::member(nodes[0], "attributes"), "outlink_count").as_u64(), 3u);
  EXPECT_EQ(skav::testing::member(skav::testing::member(nodes[1], "attributes"), "backlink_count").as_u64(), 3u);
}

TEST(GraphExport, SelfLinkAndKeyOrder) {
  auto doc = export_graph_json(graph_of({{"alpha.md", {"alpha"}}, {"Zed.md", {}}}),
                               slugs_of({{"alpha.md", {}}, {"Zed.md", {}}}), {}, "v", "t");
  // Upper-case keys sort first; the map gives "Zed" the slug "zed".
  const auto& nodes = skav::testing::member(doc, "nodes").as_array();
  EXPECT_EQ(skav::testing::member(nodes[0], "key").as_string(), "alpha");
  // The link from the page to itself counts as a backlink, so the page is no orphan.
  EXPECT_FALSE(skav::testing::member(skav::testing::member(nodes[0], "attributes"), "is_orphan").as_bool());
  EXPECT_EQ(*json::to_compact(skav::testing::member(doc, "edges").as_array()[0]),
            R"({"attributes":{},"key":"alpha->alpha","source":"alpha","target":"alpha"})");
  // With a slug that keeps its capital, "Zed" sorts before "alpha", because "Z" is 0x5A and "a" is
  // 0x61. Order therefore follows the bytes of the key, without folding case.
  SlugMap raw{{"Zed", "Zed"}, {"alpha", "alpha"}};
  auto doc2 = export_graph_json(graph_of({{"alpha.md", {}}, {"Zed.md", {}}}), raw, {}, "v", "t");
  EXPECT_EQ(skav::testing::member(skav::testing::member(doc2, "nodes").as_array()[0], "key").as_string(), "Zed");
}

TEST(GraphExport, FromPagesSortsAndMergesRuns) {
  GraphIndex idx;
  // Pages are given out of order on purpose of the sort check. In each row the two numbers are
  // outlinks and then backlinks, and the first flag is the orphan mark, as the expected text for
  // "A" shows with 1, 0 and true.
  idx.pages = {{"B", "b", {}, 1, 1, false, false, {}}, {"A", "a", {"t"}, 1, 0, true, false, {}}};
  // The two equal edges are not neighbours of "b->c" in sorted order until sorting is done; the
  // export must leave one "a->b". The target "c" has no page here and gets no node.
  idx.edges = {{"b", "c"}, {"a", "b"}, {"a", "b"}};
  idx.vault_name = "v";
  idx.page_count = 2;
  // Written out as given: the vault reports 3 links although only two edges remain after merging.
  idx.link_count = 3;
  // The index sets no generation time, and the member is then absent instead of empty.
  std::string expected =
      std::string(R"({"attributes":{"format":"skav-graph/v1","vault":{"links":3,"name":"v","pages":2}},)"
                  R"("edges":[{"attributes":{},"key":"a->b","source":"a","target":"b"},)"
                  R"({"attributes":{},"key":"b->c","source":"b","target":"c"}],)"
                  R"("nodes":[{"attributes":{"backlink_count":0,"is_dead":false,"is_orphan":true,"label":"A",)"
                  R"("outlink_count":1,"slug":"a","tags":["t"]},"key":"a"},)"
                  R"({"attributes":{"backlink_count":1,"is_dead":false,"is_orphan":false,"label":"B",)"
                  R"("outlink_count":1,"slug":"b","tags":[]},"key":"b"}],)") +
      kOptions + "}";
  EXPECT_EQ(*json::to_compact(graph_json_from_pages(idx)), expected);
}

// Laid out, each node gains an x and a y and nothing else changes (names
// that look like markup or quotes included); the places are the layout of
// the nodes and edges in the order the document lists them, and the tree,
// the text and the size agree.
TEST(GraphExport, PositionsAddOnlyEachNodesXAndY) {
  const std::vector<PageSpec> pages = {{"</script><b>.md", {"\"quoted\"", "Lost"}},
                                       {"\"quoted\".md", {"</script><b>"}},
                                       {"a\\b.md", {}},
                                       {"Home.md", {"a\\b", "</script><b>", "Home"}}};
  const LinkGraph g = graph_of(pages);
  const SlugMap slugs = slugs_of(pages);
  // An empty function selects the built-in layout, the one called directly at the end of this
  // test.
  const ExportOptions placed{.positions = true, .lay_out = {}};
  const json::Value plain = export_graph_json(g, slugs, {}, "v", "t");
  json::Value doc = export_graph_json(g, slugs, {}, "v", "t", placed);

  // Taken before the coordinates are removed below, because the text and the size must match the
  // document with its places.
  const auto text = json::to_compact(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(export_graph_text(g, slugs, {}, "v", "t", placed).text, *text);
  EXPECT_EQ(export_graph_size(g, slugs, {}, "v", "t", placed).bytes, text->size());

  std::map<std::string, std::uint32_t> index;
  std::vector<LayoutPoint> given;
  for (json::Value& n : doc["nodes"].as_array()) {
    // Numbers the nodes 0, 1, 2 and so on in document order, which is how layout edges refer to
    // them. This relies on distinct keys: a repeated key would not grow the map, and the numbers
    // would drift from the points collected in given.
    index.emplace(skav::testing::member(n, "key").as_string(), static_cast<std::uint32_t>(index.size()));
    auto& a = n["attributes"].as_object();
    ASSERT_TRUE(a.count("x") && a.count("y")) << skav::testing::member(n, "key").as_string();
    given.push_back({a.at("x").to_double(), a.at("y").to_double()});
    // Once the coordinates are gone, the rest of the document must equal the export made without
    // places.
    a.erase("x");
    a.erase("y");
  }
  EXPECT_EQ(*json::to_compact(doc), *json::to_compact(plain));
  std::vector<LayoutEdge> edges;
  for (const json::Value& e : skav::testing::member(doc, "edges").as_array())
    edges.push_back({index.at(skav::testing::member(e, "source").as_string()),
                     index.at(skav::testing::member(e, "target").as_string())});
  auto laid = lay_out(given.size(), edges);
  ASSERT_TRUE(laid);
  // The coordinates are compared exactly, so the layout has to be deterministic for the same node
  // count and edge order. Passing the edges in another order could move the points.
  EXPECT_TRUE(given == *laid);
}

// A layout of one's own is used as given; one that fails leaves the nodes
// without places, for the browser to lay out.
TEST(GraphExport, PositionsFromAGivenLayout) {
  const std::vector<PageSpec> pages = {{"A.md", {"B"}}, {"B.md", {}}};
  // first_node is the tail of the first node's text. "x" and "y" sort after "tags", so a closing
  // brace straight after the tags proves that no coordinates were written.
  struct Case {
    const char* name;
    LayoutFn lay_out;
    std::string first_node;
  };
  const Case cases[] = {
      {"given",
       [](std::size_t n, std::span<const LayoutEdge>) -> Result<std::vector<LayoutPoint>> {
         // Places every node at the same spot; -2 is written as "-2.0" because coordinates are
         // floating-point numbers.
         return std::vector<LayoutPoint>(n, {1.5, -2});
       },
       R"("slug":"a","tags":[],"x":1.5,"y":-2.0})"},
      {"failed",
       [](std::size_t, std::span<const LayoutEdge>) -> Result<std::vector<LayoutPoint>> {
         return tl::unexpected(Error("no"));
       },
       R"("slug":"a","tags":[]})"},
      {"too few",
       [](std::size_t, std::span<const LayoutEdge>) -> Result<std::vector<LayoutPoint>> {
         // One point for two nodes: a result of the wrong length is dropped whole, so even the
         // first node, which had a point, gets no coordinates.
         return std::vector<LayoutPoint>(1);
       },
       R"("slug":"a","tags":[]})"},
  };
  for (const Case& c : cases) {
    auto doc =
        export_graph_json(graph_of(pages), slugs_of(pages), {}, "v", "t", {.positions = true, .lay_out = c.lay_out});
    const std::string node = *json::to_compact(skav::testing::member(doc, "nodes").as_array()[0]);
    EXPECT_NE(node.find(c.first_node), std::string::npos) << c.name << ": " << node;
  }
}

// A name missing from the map is returned unchanged, which is how dead links get their keys.
TEST(GraphExport, SlugOrName) {
  SlugMap m{{"My Page", "my-page"}};
  EXPECT_EQ(slug_or_name(m, "My Page"), "my-page");
  EXPECT_EQ(slug_or_name(m, "Lost"), "Lost");
}

}  // namespace
}  // namespace skav::graph

namespace skav::graph {
namespace {

// The size export_graph_size reports is the length of the compact text of
// export_graph_json's document, for vaults of every shape.
TEST(GraphExport, SizeIsTheCompactTextLength) {
  // Each row targets something that could make a counted size drift from the written text: merged
  // repeats, characters that need escaping, invalid UTF-8, or two pages with one key.
  struct Case {
    const char* what;
    std::vector<PageSpec> pages;
    TagsMap tags;
    std::string vault;
  } cases[] = {
      {"empty", {}, {}, "v"},
      {"dead link and tags", {{"My Page.md", {"Lost"}}}, {{"My Page", {"a", "b \"q\""}}}, "v"},
      {"repeats, self link, escapes",
       {{"a.md", {"b", "b", "a"}}, {"dir/b.md", {"a", "\xC3\xA9t\xC3\xA9\n"}}, {"c.md", {}}},
       {{"c", {}}},
       "vault \\ name"},
      // A key split between halves whose bytes are not all UTF-8 must count
      // as the joined key escapes.
      {"non-ASCII and broken UTF-8 in keys",
       {{"\xC3\xA9t\xC3\xA9.md", {"\xE2\x82", "x\x01"}},
        {"\xE2\x82.md", {"\xC3\xA9t\xC3\xA9", "\xF0"}},
        {"x\x01.md", {"\xE2\x82"}}},
       {{"\xE2\x82", {"\xFF", "\xC3\xA9"}}},
       "v\xC3"},
      {"nodes sharing a key", {{"a.md", {"A", "b"}}, {"A.md", {"a"}}, {"b.md", {}}}, {}, "v"},
  };
  for (const auto& c : cases) {
    // Adds the row's description to any failure inside this pass of the loop.
    SCOPED_TRACE(c.what);
    const LinkGraph g = graph_of(c.pages);
    const SlugMap slugs = slugs_of(c.pages);
    const json::Value doc = export_graph_json(g, slugs, c.tags, c.vault, "2024-01-02T03:04:05.000Z");
    // Takes the same arguments as the document above, timestamp included, since each of their
    // bytes counts towards the size.
    const ExportSize size = export_graph_size(g, slugs, c.tags, c.vault, "2024-01-02T03:04:05.000Z");
    EXPECT_EQ(size.bytes, json::to_compact(doc).value().size());
    // The counts are compared with the arrays as written, so pages that share a key and links that
    // repeat must be treated alike on both sides.
    EXPECT_EQ(size.nodes, skav::testing::member(doc, "nodes").as_array().size());
    EXPECT_EQ(size.edges, skav::testing::member(doc, "edges").as_array().size());
  }
}

}  // namespace
}  // namespace skav::graph
