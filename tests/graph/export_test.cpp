#include "graph/export.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "graph_fixture.hpp"
#include "scanner/names.hpp"

namespace skav::graph {
namespace {

using testing::graph_of;
using testing::PageSpec;

SlugMap slugs_of(const std::vector<PageSpec>& pages) {
  SlugMap m;
  for (const auto& p : pages) m[scanner::page_name_of(p.path)] = scanner::page_slug(p.path);
  return m;
}

std::string exported(const std::vector<PageSpec>& pages, const TagsMap& tags = {}) {
  auto text = json::to_compact(export_graph_json(graph_of(pages), slugs_of(pages), tags, "v", "2024-01-02T03:04:05.000Z"));
  return text ? *text : text.error().message();
}

constexpr const char* kOptions = R"("options":{"allowSelfLoops":true,"multi":false,"type":"directed"})";

TEST(GraphExport, EmptyVaultKeepsFormatAndOptions) {
  EXPECT_EQ(exported({}), std::string(R"({"attributes":{"format":"skav-graph/v1","generated_at":"2024-01-02T03:04:05.000Z",)"
                                      R"("vault":{"links":0,"name":"v","pages":0}},"edges":[],"nodes":[],)") +
                              kOptions + "}");
}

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
  auto doc = export_graph_json(graph_of({{"A.md", {"B", "B", "B"}}, {"B.md", {}}}), slugs_of({{"A.md", {}}, {"B.md", {}}}),
                               {}, "v", "t");
  ASSERT_EQ(doc.find("edges")->as_array().size(), 1u);
  EXPECT_EQ(doc.find("attributes")->find("vault")->find("links")->as_u64(), 1u);
  const auto& nodes = doc.find("nodes")->as_array();
  EXPECT_EQ(nodes[0].find("key")->as_string(), "a");
  EXPECT_EQ(nodes[0].find("attributes")->find("outlink_count")->as_u64(), 3u);
  EXPECT_EQ(nodes[1].find("attributes")->find("backlink_count")->as_u64(), 3u);
}

TEST(GraphExport, SelfLinkAndKeyOrder) {
  auto doc = export_graph_json(graph_of({{"alpha.md", {"alpha"}}, {"Zed.md", {}}}),
                               slugs_of({{"alpha.md", {}}, {"Zed.md", {}}}), {}, "v", "t");
  // Upper-case keys sort first; the map gives "Zed" the slug "zed".
  const auto& nodes = doc.find("nodes")->as_array();
  EXPECT_EQ(nodes[0].find("key")->as_string(), "alpha");
  EXPECT_FALSE(nodes[0].find("attributes")->find("is_orphan")->as_bool());
  EXPECT_EQ(*json::to_compact(doc.find("edges")->as_array()[0]),
            R"({"attributes":{},"key":"alpha->alpha","source":"alpha","target":"alpha"})");
  SlugMap raw{{"Zed", "Zed"}, {"alpha", "alpha"}};
  auto doc2 = export_graph_json(graph_of({{"alpha.md", {}}, {"Zed.md", {}}}), raw, {}, "v", "t");
  EXPECT_EQ(doc2.find("nodes")->as_array()[0].find("key")->as_string(), "Zed");
}

TEST(GraphExport, FromPagesSortsAndMergesRuns) {
  GraphIndex idx;
  idx.pages = {{"B", "b", {}, 1, 1, false, false, {}}, {"A", "a", {"t"}, 1, 0, true, false, {}}};
  idx.edges = {{"b", "c"}, {"a", "b"}, {"a", "b"}};
  idx.vault_name = "v";
  idx.page_count = 2;
  idx.link_count = 3;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LinkGraph g = graph_of(c.pages);
    const SlugMap slugs = slugs_of(c.pages);
    const json::Value doc = export_graph_json(g, slugs, c.tags, c.vault, "2024-01-02T03:04:05.000Z");
    const ExportSize size = export_graph_size(g, slugs, c.tags, c.vault, "2024-01-02T03:04:05.000Z");
    EXPECT_EQ(size.bytes, json::to_compact(doc).value().size());
    EXPECT_EQ(size.nodes, doc.find("nodes")->as_array().size());
    EXPECT_EQ(size.edges, doc.find("edges")->as_array().size());
  }
}

}  // namespace
}  // namespace skav::graph
