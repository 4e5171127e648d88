/*
 * Builds link graphs from small scans and checks what can be asked of them: links in both
 * directions, dead links, orphans, paths, neighbourhoods, statistics and the encoded form. Most
 * tests resolve link texts against the scanned pages before the build; those that pass an empty
 * target map show the texts taken as written. Most results are compared whole and in order, so the
 * order of nodes and edges counts as behaviour here. The encoding tests write a built graph to
 * bytes, read it back and compare the two through expect_same_graph.
 */
#include "graph/link_graph.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "graph_fixture.hpp"
#include "scanner/page.hpp"

namespace skav::graph {
namespace {

using testing::graph_of;
using testing::scan;
using Names = std::vector<std::string>;

Names targets(const std::vector<ForwardLink>& links) {
  Names out;
  for (const auto& l : links) out.push_back(l.target);
  return out;
}
Names sources(const std::vector<Backlink>& links) {
  Names out;
  for (const auto& l : links) out.push_back(l.source);
  return out;
}
// In node order, which lets a test check the numbering as well as the set of names.
Names node_names(const LinkGraph& g) {
  Names out;
  for (const auto& n : g.nodes()) out.push_back(n.name);
  return out;
}

TEST(LinkGraphBuild, EmptyScanGivesAnEmptyGraph) {
  LinkGraph g = graph_of({});
  EXPECT_TRUE(g.nodes().empty());
  EXPECT_TRUE(g.edges().empty());
  EXPECT_TRUE(g.pages().empty());
  EXPECT_TRUE(g.forward_links("A").empty());
  EXPECT_TRUE(g.backlinks("A").empty());
  EXPECT_TRUE(g.dead_links().empty());
  EXPECT_TRUE(g.orphans().empty());
  // A path from a name to itself still needs that name to be a node, so the empty graph has none.
  EXPECT_FALSE(g.shortest_path("A", "A", 3).has_value());
  EXPECT_EQ(g.neighbourhood("A", 1).error().message(), "Page not found: 'A'");
}

TEST(LinkGraphBuild, PageNodesComeFirstThenDeadTargetsByFirstReference) {
  // A and B are the pages. X and Y then come from the first file and Z from the last; B.md's link
  // to Y adds no second node. Repeated links are kept, so the edges are 4 + 2 + 1 = 7.
  LinkGraph g = graph_of({{"a/A.md", {"X", "B", "Y", "X"}}, {"B.md", {"Y", "A"}}, {"b/A.md", {"Z"}}});
  EXPECT_EQ(node_names(g), (Names{"A", "B", "X", "Y", "Z"}));
  EXPECT_EQ(g.pages().size(), 2u);
  EXPECT_EQ(g.edges().size(), 7u);
  // Both files named A leave one node; the second file's links are newer.
  EXPECT_EQ(targets(g.forward_links("A")), (Names{"Z", "X", "Y", "B", "X"}));
  // The source path belongs to the edge, which is how links of two files that share a node can
  // still be told apart.
  EXPECT_EQ(g.forward_links("A")[0].source_path, "b/A.md");
}

TEST(LinkGraphBuild, TargetMapLetsLinksReachPagesWrittenDifferently) {
  auto files = scan({{"Alpha.md", {}},
                     {"work/Project_Plan.md", {}},
                     {"n.md", {"alpha", "project plan", "work/project_plan", "Nope"}}});
  // The three texts differ from the page names by case, by a space for an underscore, and by a
  // folder in front. "Nope" matches nothing and stays a target under its own text.
  LinkGraph mapped = LinkGraph::build(files, build_target_map(files));
  EXPECT_EQ(targets(mapped.forward_links("n")), (Names{"Nope", "Project_Plan", "Project_Plan", "Alpha"}));
  // With an empty map even "alpha" misses the page Alpha, so all four links are dead.
  LinkGraph raw = LinkGraph::build(files, {});
  EXPECT_EQ(targets(raw.forward_links("n")), (Names{"Nope", "work/project_plan", "project plan", "alpha"}));
  EXPECT_EQ(raw.dead_links().size(), 4u);
}

// A text several pages match, by case, by folding or by path tail, reaches
// the one nearest the linking page; among those tied nearest the last, and
// only real ties are counted as ambiguous.
TEST(LinkGraphBuild, TextsOfSeveralPagesReachTheNearest) {
  auto files = scan({{"en/Plugins/Canvas.md", {}},
                     {"no/utvidelser/canvas.md", {}},
                     {"en/Sync/Limits.md", {}},
                     {"de/Sync/Limits.md", {}},
                     {"pt-br/Sync/Seguranca.md", {}},
                     {"pt-br/Outros/Seguranca.md", {}},
                     {"pt/Sync/Seguranca.md", {}},
                     {"en/Plugins/Use.md", {"canvas", "Sync/Limits", "nowhere"}},
                     {"no/utvidelser/Bruk.md", {"Canvas", "sync/limits"}},
                     {"de/Sync/Nutzen.md", {"sync/limits"}},
                     {"pt-br/Equipes/Sync.md", {"seguranca"}}});
  const LinkGraph g = LinkGraph::build(RecordLinks(files));
  // Sorted by bytes, so capitals come before small letters whatever the order of the links. It
  // gives names only: the two Limits files look alike here, and a tie between them shows just in
  // the ambiguous count.
  const auto reached = [&](const std::string& page) {
    Names out;
    for (const ForwardLink& l : g.forward_links(page)) out.push_back(l.target);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(reached("Use"), (Names{"Canvas", "Limits", "nowhere"}));
  // "Canvas" is spelled exactly like the page in en/Plugins, yet the link goes to canvas in its
  // own folder: nearness decides before spelling.
  EXPECT_EQ(reached("Bruk"), (Names{"Limits", "canvas"}));
  // de/Sync/Limits.md lies in the linking page's own folder, so this link is no tie and adds
  // nothing to the ambiguous count.
  EXPECT_EQ(reached("Nutzen"), (Names{"Limits"}));
  // From pt-br/Equipes the files in pt-br/Sync and pt-br/Outros are equally near, and the one
  // under pt is further off. That is one of the two ambiguous links counted below.
  EXPECT_EQ(reached("Sync"), (Names{"Seguranca"}));
  EXPECT_EQ(g.dead_link_count(), 1u);
  // The two pt-br pages, and Limits from "no" (neither en nor de nearer).
  EXPECT_EQ(g.stats(0).ambiguous_links, 2u);
  // The round trip keeps the count.
  EXPECT_EQ(LinkGraph::decode(g.encode())->stats(0).ambiguous_links, 2u);
}

TEST(LinkGraphBuild, TargetMapLeavesAmbiguousTextsOutAndTheFirstLinkDecides) {
  auto files = scan({{"a/Index.md", {}}, {"b/Index.md", {}}, {"n.md", {"index", "b/index", "a/index"}}});
  TargetMap m = build_target_map(files);
  // "index" fits both files and gets no entry, although both would give the name "Index". A text
  // with the folder fits one file only and is kept.
  EXPECT_EQ(m.count("index"), 0u);
  EXPECT_EQ(m.at("a/index"), "Index");
  // Beside the name, the file each path names.
  const LinkTargets t = build_link_targets(files);
  EXPECT_EQ(t.pages, m);
  EXPECT_EQ(t.files, (TargetFiles{{"a/index", 0}, {"b/index", 1}}));

  // Links with one raw text but different target pages (a cache written
  // elsewhere): a text that resolves to nothing is tried again at its next
  // link, and the first that resolves decides for all of them.
  auto more = scan({{"Alpha.md", {}}, {"Beta.md", {}}, {"n.md", {}}});
  // One link object is reused, so raw_target stays "x" for all four links while the target page
  // and line change.
  types::WikiLink link;
  link.raw_target = "x";
  std::vector<types::WikiLink> links;
  for (const char* target : {"nothing", "alpha", "beta", "nothing"}) {
    link.target_page = target;
    link.line = static_cast<std::uint32_t>(links.size() + 1);
    links.push_back(link);
  }
  more[2].links = links;
  // "nothing" resolves to no page, so the next link with the text "x" is tried and gives Alpha.
  // The later "beta" would resolve too, but "x" is already decided.
  EXPECT_EQ(build_target_map(more).at("x"), "Alpha");
  const LinkGraph g = LinkGraph::build(RecordLinks(more));
  // The map is looked up by raw text, so even the first link, whose own target page resolved to
  // nothing, ends at Alpha.
  EXPECT_EQ(targets(g.forward_links("n")), (Names{"Alpha", "Alpha", "Alpha", "Alpha"}));
  EXPECT_TRUE(g.dead_links().empty());
  // Without a map entry each link keeps its own target page.
  const LinkGraph raw = LinkGraph::build(more, {});
  // Newest first, so this is the list above read backwards.
  EXPECT_EQ(targets(raw.forward_links("n")), (Names{"nothing", "beta", "alpha", "nothing"}));
  // The two links to "nothing" share one node, so three dead targets follow the three pages.
  EXPECT_EQ(node_names(raw), (Names{"Alpha", "Beta", "n", "nothing", "alpha", "beta"}));
}

TEST(LinkGraphBuild, EdgeKeepsTheLinkData) {
  auto files = scan({{"dir/A.md", {}}});
  types::WikiLink l;
  l.target_page = "B";
  l.raw_target = "B#Top|b";
  l.heading = "Top";
  l.alias = "b";
  l.block_ref = "r1";
  l.is_embed = true;
  l.line = 7;
  l.column = 3;
  files[0].links.push_back(l);
  // The byte FF can't occur in UTF-8. The edge's path is expected to hold the replacement
  // character U+FFFD in its place, the bytes EF BF BD.
  files[0].path = "dir/A\xFF.md";
  files[0].page_name = "A";
  LinkGraph g = LinkGraph::build(files, {});
  ASSERT_EQ(g.edges().size(), 1u);
  // The fields are path, alias, heading, block reference, line and embed flag. The raw target and
  // the column are not part of a LinkEdge.
  EXPECT_EQ(g.link(g.edges()[0]), (LinkEdge{"dir/A\xEF\xBF\xBD.md", "b", "Top", "r1", 7, true}));
}

TEST(LinkQueries, ForwardLinksRunNewestFirst) {
  LinkGraph g = graph_of({{"A.md", {"B", "C", "B"}}, {"B.md", {}}, {"C.md", {}}});
  auto links = g.forward_links("A");
  EXPECT_EQ(targets(links), (Names{"B", "C", "B"}));
  EXPECT_EQ(links[0].line, 3u);
  EXPECT_EQ(links[1].line, 2u);
  EXPECT_EQ(links[2].line, 1u);
}

TEST(LinkQueries, BacklinksComeInReverseScanOrder) {
  LinkGraph g = graph_of({{"A.md", {"C"}}, {"B.md", {"C"}}, {"C.md", {}}});
  EXPECT_EQ(sources(g.backlinks("C")), (Names{"B", "A"}));
  // A backlink taken straight from the graph has no surrounding text; its context is left empty.
  EXPECT_FALSE(g.backlinks("C")[0].context.has_value());
}

TEST(LinkQueries, DeadLinksAreEveryOccurrenceInCreationOrder) {
  LinkGraph g = graph_of({{"A.md", {"X", "B", "X"}}, {"B.md", {"Y"}}});
  EXPECT_EQ(g.dead_links(), (std::vector<DeadLink>{{"A", 1, "X"}, {"A", 3, "X"}, {"B", 1, "Y"}}));
  EXPECT_EQ(g.dead_link_count(), 3u);
  EXPECT_EQ(sources(g.backlinks("X")), (Names{"A", "A"}));
  EXPECT_TRUE(g.forward_links("X").empty());
}

TEST(LinkQueries, OrphansAreSortedByBytesAndSelfLinksCount) {
  // b links out twice but nothing links to it, so it is an orphan with 2 forward links, dead ones
  // included. Self is kept off the list by its own link. "A" sorts before "a" because its byte is
  // smaller.
  LinkGraph g = graph_of({{"b.md", {"X", "X"}}, {"A.md", {}}, {"a.md", {}}, {"Self.md", {"Self"}}});
  EXPECT_EQ(g.orphans(), (std::vector<OrphanPage>{{"A", 0}, {"a", 0}, {"b", 2}}));
}

TEST(LinkQueries, ManyEdgesKeepTheirDeadLinksAndOrphansInOrder) {
  // More edges than one batch of the queries' work: 3,000 pages of 60
  // links, a few to no page, none to every tenth page.
  const int pages = 3000, per_page = 60;
  std::vector<testing::PageSpec> spec;
  std::vector<DeadLink> dead;
  std::vector<bool> linked(pages, false);
  for (int i = 0; i < pages; ++i) {
    testing::PageSpec p{fmt::format("p{:04}.md", i), {}};
    for (int k = 0; k < per_page; ++k) {
      // Counts links over the whole scan, so every 97th is dead: 1,856 of 180,000. Each gets a
      // name of its own from page and position, which makes a swapped pair visible in the
      // comparison.
      if ((i * per_page + k) % 97 == 0) {
        p.links.push_back(fmt::format("Missing {}-{}", i, k));
        // The line is k + 1 because the fixture counts lines from 1.
        dead.push_back({fmt::format("p{:04}", i), static_cast<std::uint32_t>(k + 1), p.links.back()});
        continue;
      }
      // Page 0 at k = 10 gives 130, a multiple of ten, and is moved on to 131. So p0000, p0010 and
      // so on up to p2990 are never linked, which makes the 300 orphans asserted below.
      int t = (i * 7 + k * 13) % pages;
      if (t % 10 == 0) t = (t + 1) % pages;
      linked[t] = true;
      p.links.push_back(fmt::format("p{:04}", t));
    }
    spec.push_back(std::move(p));
  }
  std::vector<OrphanPage> orphans;
  // The names are padded to four digits, so counting upwards already gives the byte order in which
  // orphans are returned.
  for (int i = 0; i < pages; ++i)
    if (!linked[i]) orphans.push_back({fmt::format("p{:04}", i), static_cast<std::uint64_t>(per_page)});
  ASSERT_GT(dead.size(), 1000u);
  ASSERT_EQ(orphans.size(), 300u);

  const LinkGraph g = graph_of(spec);
  // 2^17 is 131,072 and the scan has 180,000 links. If the sizes above are lowered, this stops the
  // test from passing on a single batch.
  ASSERT_GT(g.edges().size(), std::size_t{1} << 17);
  EXPECT_EQ(g.dead_links(), dead);
  EXPECT_EQ(g.dead_link_count(), dead.size());
  EXPECT_EQ(g.orphans(), orphans);
}

TEST(LinkQueries, NamesAreExact) {
  // Here the text "alpha" is resolved to the page Alpha before the build, so no node "alpha"
  // exists and asking for it finds nothing.
  LinkGraph g = graph_of({{"Alpha.md", {}}, {"B.md", {"alpha"}}});
  // Without a target map, "alpha" is a dead target of its own.
  auto files = scan({{"Alpha.md", {}}, {"B.md", {"alpha"}}});
  LinkGraph raw = LinkGraph::build(files, {});
  EXPECT_TRUE(raw.backlinks("Alpha").empty());
  EXPECT_EQ(sources(raw.backlinks("alpha")), (Names{"B"}));
  EXPECT_TRUE(g.backlinks("alpha").empty());
  EXPECT_EQ(sources(g.backlinks("Alpha")), (Names{"B"}));
}

TEST(LinkQueries, EmptyTargetNameIsANodeLikeAnyOther) {
  // An empty text matches no page and becomes a dead target named "", so lookups can't use the
  // empty name to mean "no such node".
  LinkGraph g = graph_of({{"A.md", {""}}});
  EXPECT_EQ(node_names(g), (Names{"A", ""}));
  EXPECT_EQ(sources(g.backlinks("")), (Names{"A"}));
}

TEST(LinkQueries, JsonFormsKeepTheirKeyOrder) {
  EXPECT_EQ(*json::to_compact(DeadLink{"A", 3, "X"}), R"({"source":"A","line":3,"target":"X"})");
  EXPECT_EQ(*json::to_compact(OrphanPage{"A", 2}), R"({"page":"A","forward_links":2})");
  EXPECT_EQ(*json::to_compact(LinkPath{"A", "C", 2, {"A", "B", "C"}}),
            R"({"from":"A","to":"C","hops":2,"path":["A","B","C"]})");
  // A context that isn't set is written as null, not left out, so the object has the same keys
  // either way.
  EXPECT_EQ(*json::to_compact(Backlink{"A", std::nullopt, "al", 4, false}),
            R"({"source":"A","context":null,"alias":"al","line":4,"is_embed":false})");
}

// One search and its expected result. max_depth is the largest number of links the path may take,
// and an empty path means that none is found.
struct PathCase {
  const char* name;
  std::vector<testing::PageSpec> pages;
  std::string from, to;
  std::uint32_t max_depth;
  std::optional<Names> path;
};

class ShortestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ShortestPath, FollowsLinksForwards) {
  const PathCase& c = GetParam();
  LinkGraph g = graph_of(c.pages);
  auto p = g.shortest_path(c.from, c.to, c.max_depth);
  ASSERT_EQ(p.has_value(), c.path.has_value());
  // Whether a path was expected is settled by the assertion above; what follows reads the path and
  // needs one.
  if (!p) return;
  EXPECT_EQ(p->path, *c.path);
  // Hops count links, not pages: A, B, C is three names and 2 hops.
  EXPECT_EQ(p->hops, c.path->size() - 1);
  EXPECT_EQ(p->from, c.from);
  EXPECT_EQ(p->to, c.to);
}

// A to C takes exactly two links, so a depth of 1 finds nothing and a depth of 2 is just enough.
const std::vector<testing::PageSpec> kChain = {{"A.md", {"B"}}, {"B.md", {"C"}}, {"C.md", {}}};

// In newest_link_first, B and C both lead from A to D in two hops. A's link to C is the newer one
// and is followed first, so the path through C is returned. The case names become parts of test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortestPath,
    ::testing::Values(
        PathCase{"chain", kChain, "A", "C", 5, Names{"A", "B", "C"}},
        PathCase{"depth_too_small", kChain, "A", "C", 1, std::nullopt},
        PathCase{"depth_just_enough", kChain, "A", "C", 2, Names{"A", "B", "C"}},
        PathCase{"self_at_depth_zero", kChain, "A", "A", 0, Names{"A"}},
        PathCase{"depth_zero_elsewhere", kChain, "A", "B", 0, std::nullopt},
        PathCase{
            "direct_beats_detour", {{"A.md", {"B", "C"}}, {"B.md", {"C"}}, {"C.md", {}}}, "A", "C", 5, Names{"A", "C"}},
        PathCase{"newest_link_first",
                 {{"A.md", {"B", "C"}}, {"B.md", {"D"}}, {"C.md", {"D"}}, {"D.md", {}}},
                 "A",
                 "D",
                 5,
                 Names{"A", "C", "D"}},
        PathCase{"links_are_followed_forwards_only", {{"B.md", {"A"}}, {"A.md", {}}}, "A", "B", 5, std::nullopt},
        PathCase{"dead_target_as_destination", {{"A.md", {"X"}}}, "A", "X", 1, Names{"A", "X"}},
        PathCase{"unknown_name", kChain, "A", "Q", 5, std::nullopt},
        PathCase{"case_matters", kChain, "a", "C", 5, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

using NameSet = std::unordered_set<std::string>;

// From A, one step reaches C by a forward link and B by a backlink; D follows at two and the dead
// target X at three. A greater depth adds nothing more, and E, which has no links, stays out. From
// X the only way is backwards to D.
TEST(Neighbourhood, FollowsLinksBothWaysUpToTheDepth) {
  LinkGraph g = graph_of({{"B.md", {"A"}}, {"A.md", {"C", "A"}}, {"C.md", {"D"}}, {"D.md", {"X"}}, {"E.md", {}}});
  EXPECT_EQ(*g.neighbourhood("A", 0), (NameSet{"A"}));
  EXPECT_EQ(*g.neighbourhood("A", 1), (NameSet{"A", "B", "C"}));
  EXPECT_EQ(*g.neighbourhood("A", 2), (NameSet{"A", "B", "C", "D"}));
  EXPECT_EQ(*g.neighbourhood("A", 9), (NameSet{"A", "B", "C", "D", "X"}));
  EXPECT_EQ(*g.neighbourhood("X", 1), (NameSet{"X", "D"}));
}

TEST(Neighbourhood, UnknownNameSuggestsSimilarKeys) {
  LinkGraph g = graph_of({{"Alpha.md", {"alphabet"}}, {"Beta.md", {}}});
  // Dead targets are suggested as well as pages: "alphabet" is only ever a link text.
  EXPECT_EQ(g.neighbourhood("alph", 1).error().message(), "Page not found: 'alph'. Did you mean: Alpha, alphabet");
  LinkGraph h = graph_of({{"beta.md", {}}, {"Gamma.md", {}}});
  // Here the page names are found inside the text asked for, with case set aside. Gamma comes
  // before beta since the suggestions are in byte order.
  EXPECT_EQ(h.neighbourhood("Alpha Beta Gamma", 1).error().message(),
            "Page not found: 'Alpha Beta Gamma'. Did you mean: Gamma, beta");
  EXPECT_EQ(h.neighbourhood("zzz", 1).error().message(), "Page not found: 'zzz'");
  LinkGraph seven = graph_of(
      {{"n7.md", {}}, {"n3.md", {}}, {"n1.md", {}}, {"n6.md", {}}, {"n2.md", {}}, {"n5.md", {}}, {"n4.md", {}}});
  // Seven names match, but only five are suggested, and they are the first in sorted order, not in
  // scan order.
  EXPECT_EQ(seven.neighbourhood("N", 1).error().message(), "Page not found: 'N'. Did you mean: n1, n2, n3, n4, n5");
}

TEST(GraphStats, EmptyGraph) { EXPECT_EQ(graph_of({}).stats(10), GraphStats{}); }

// The numbers in expected stand for pages, links, unique targets, dead links, orphans, ambiguous
// links and connected components, followed by the most linked pages. top limits only that last
// list.
struct StatsCase {
  const char* name;
  std::vector<testing::PageSpec> pages;
  std::uint64_t top;
  GraphStats expected;
};

class GraphStatsTest : public ::testing::TestWithParam<StatsCase> {};

TEST_P(GraphStatsTest, CountsAndRanks) {
  EXPECT_EQ(graph_of(GetParam().pages).stats(GetParam().top), GetParam().expected);
}

// In dead_link, X counts as a unique target and a dead link but not as a page, so there is one
// page, one component and no X in the ranking. In repeated_link, B's two links count as 2 links
// and 2 backlinks but 1 unique target. In ranking, A and B tie at 3 and go by name, and s with 0
// is cut off by a top of 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphStatsTest,
    ::testing::Values(
        StatsCase{"no_links",
                  {{"c.md", {}}, {"a.md", {}}, {"b.md", {}}},
                  10,
                  {3, 0, 0, 0, 3, 0, 3, {{"a", 0}, {"b", 0}, {"c", 0}}}},
        StatsCase{
            "repeated_link", {{"A.md", {"B", "B"}}, {"B.md", {}}}, 10, {2, 2, 1, 0, 1, 0, 1, {{"B", 2}, {"A", 0}}}},
        StatsCase{"self_link_only", {{"S.md", {"S"}}, {"T.md", {}}}, 10, {2, 1, 1, 0, 1, 0, 2, {{"S", 1}, {"T", 0}}}},
        StatsCase{"dead_link", {{"A.md", {"X"}}}, 10, {1, 1, 1, 1, 1, 0, 1, {{"A", 0}}}},
        StatsCase{"ranking",
                  {{"B.md", {}},
                   {"A.md", {}},
                   {"C.md", {}},
                   {"s.md", {"B", "B", "B", "A", "A", "A", "C", "C", "C", "C", "C"}}},
                  3,
                  {4, 11, 3, 0, 1, 0, 1, {{"C", 5}, {"A", 3}, {"B", 3}}}},
        StatsCase{"top_cuts",
                  {{"a.md", {}}, {"b.md", {}}, {"c.md", {}}, {"d.md", {}}, {"e.md", {}}},
                  2,
                  {5, 0, 0, 0, 5, 0, 5, {{"a", 0}, {"b", 0}}}},
        StatsCase{"top_zero", {{"a.md", {"b"}}, {"b.md", {}}}, 0, {2, 1, 1, 0, 1, 0, 1, {}}},
        StatsCase{"two_components",
                  {{"a.md", {"b"}}, {"c.md", {"d"}}, {"b.md", {}}, {"d.md", {}}},
                  0,
                  {4, 2, 2, 0, 2, 0, 2, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphStats, JsonForm) {
  // Nearly every count has a value of its own, so fields written under each other's keys would
  // show.
  GraphStats s{1, 2, 3, 4, 5, 0, 6, {{"A", 2}}};
  EXPECT_EQ(*json::to_compact(s),
            R"({"pages":1,"links":2,"unique_targets":3,"dead_links":4,"orphans":5,"ambiguous_links":0,)"
            R"("connected_components":6,"most_linked":[{"page":"A","backlink_count":2}]})");
}

// What one link of the page "de/Index.md" reaches in a vault that also
// holds the pages 設定 and Plan and some other files: a page, its own page,
// nothing (an attachment) or a dead target.
TEST(LinkGraphBuild, OwnPageAttachmentAndDeadLinks) {
  // Two files are named report.pdf, so a link by that bare name fits more than one attachment.
  const types::AttachmentList attachments = {"assets/diagram.png", "de/report.pdf", "fr/report.pdf", "sub/file.pdf"};
  struct Case {
    const char* link;
    const char* reaches;  // "" for no edge at all
    bool dead;
  };
  // An attachment is found by its file name alone, with case set aside, or by its path, and a
  // "#page=2" after it makes no difference. "plan.png" is neither an attachment nor the page Plan:
  // the extension isn't dropped to find a page.
  const Case cases[] = {
      {"[[設定]]", "設定", false},
      {"[[#Übersicht]]", "Index", false},
      {"[[#^b1]]", "Index", false},
      {"![[#Übersicht|oben]]", "Index", false},
      {"![[diagram.png]]", "", false},
      {"![[Diagram.PNG|300]]", "", false},
      {"[[assets/diagram.png]]", "", false},
      {"[[sub/file.pdf#page=2]]", "", false},
      {"[[report.pdf]]", "", false},     // two files alike: still one that exists
      {"[[diagram]]", "diagram", true},  // a page name, not a file name
      {"[[missing.png]]", "missing.png", true},
      {"[[plan.png]]", "plan.png", true},
      {"[[|alias]]", "", true},  // no target and no heading: the empty name, as before
  };
  for (const Case& c : cases) {
    std::vector<types::ParsedFile> files = {scanner::parse_page("de/Index.md", std::string("x ") + c.link, "Index"),
                                            scanner::parse_page("日本/設定.md", "", "設定"),
                                            scanner::parse_page("Plan.md", "", "Plan")};
    ASSERT_EQ(files[0].links.size(), 1u) << c.link;
    const LinkGraph g = LinkGraph::build(RecordLinks(files), attachments);
    // An empty reaches means two things: no edge at all, or, with dead set, an edge to the node
    // with the empty name. Only the first belongs in this branch.
    if (!*c.reaches && !c.dead) {
      EXPECT_TRUE(g.edges().empty()) << c.link;
      // Just the three pages: a link to an attachment leaves no node behind either.
      EXPECT_EQ(g.nodes().size(), 3u) << c.link;
    } else {
      EXPECT_EQ(targets(g.forward_links("Index")), Names{c.reaches}) << c.link;
    }
    EXPECT_EQ(g.dead_links().size(), c.dead ? 1u : 0u) << c.link;
    EXPECT_EQ(g.dead_link_count(), c.dead ? 1u : 0u) << c.link;
  }

  // Without the list the same file links stay dead, as a target map alone
  // knows nothing of other files.
  const std::vector<types::ParsedFile> files = {scanner::parse_page("a.md", "![[diagram.png]] [[#Top]]", "a")};
  const LinkGraph bare = LinkGraph::build(RecordLinks(files));
  // Only the image is dead. "[[#Top]]" reaches its own page without any list, as the forward links
  // below show.
  EXPECT_EQ(bare.dead_links().size(), 1u);
  EXPECT_EQ(targets(bare.forward_links("a")), (Names{"a", "diagram.png"}));
}

// A link to a place on its own page is an edge to itself, so such links
// alone keep a page off the orphan list as a link to its own name does.
TEST(LinkGraphBuild, LinksToOwnHeadingsAreSelfLinks) {
  const std::vector<types::ParsedFile> files = {
      scanner::parse_page("Toc.md", "[[#One]] [[#Two]]\n\n# One\n\n# Two\n", "Toc"),
      scanner::parse_page("Lone.md", "nothing\n", "Lone")};
  const LinkGraph g = LinkGraph::build(RecordLinks(files), types::AttachmentList{});
  // One backlink for each heading link, both from the page itself.
  EXPECT_EQ(sources(g.backlinks("Toc")), (Names{"Toc", "Toc"}));
  const auto links = g.forward_links("Toc");
  ASSERT_EQ(links.size(), 2u);
  // Newest first, so the link to the second heading leads.
  EXPECT_EQ(links[0].heading, "Two");
  EXPECT_TRUE(g.dead_links().empty());
  ASSERT_EQ(g.orphans().size(), 1u);
  EXPECT_EQ(g.orphans()[0].page, "Lone");
}

// Everything a query can read of a graph.
void expect_same_graph(const LinkGraph& a, const LinkGraph& b) {
  // The sizes are asserted before the loops index both graphs alike. A failed ASSERT leaves only
  // this function; the calling test goes on.
  ASSERT_EQ(a.nodes().size(), b.nodes().size());
  for (std::size_t i = 0; i < a.nodes().size(); ++i) {
    EXPECT_EQ(a.nodes()[i].name, b.nodes()[i].name);
    // first_out and first_in, like next_out and next_in below, are compared as stored. Two graphs
    // with the same answers but edges numbered differently would therefore not pass.
    EXPECT_EQ(a.nodes()[i].first_out, b.nodes()[i].first_out);
    EXPECT_EQ(a.nodes()[i].first_in, b.nodes()[i].first_in);
    EXPECT_EQ(a.find(a.nodes()[i].name), b.find(a.nodes()[i].name));
  }
  EXPECT_EQ(a.pages(), b.pages());
  ASSERT_EQ(a.edges().size(), b.edges().size());
  for (std::size_t i = 0; i < a.edges().size(); ++i) {
    const auto& x = a.edges()[i];
    const auto& y = b.edges()[i];
    EXPECT_EQ(std::tie(x.source, x.target, x.next_out, x.next_in, x.line, x.file, x.is_embed),
              std::tie(y.source, y.target, y.next_out, y.next_in, y.line, y.file, y.is_embed));
    // Each edge is read through its own graph, so that the alias, heading, block reference and
    // path are compared as text as well.
    EXPECT_EQ(a.link(x), b.link(y));
    EXPECT_EQ(a.source_path(x), b.source_path(y));
  }
  EXPECT_EQ(a.dead_links(), b.dead_links());
  EXPECT_EQ(a.stats(5), b.stats(5));
}

TEST(LinkGraphEncoding, DecodesToTheSameGraphAndRefusesDamage) {
  const std::vector<types::ParsedFile> files = {
      scanner::parse_page("de/Index.md", "[[Plan|the plan]] ![[Plan#Goals]] [[#Top]] [[Gone^b1]] [[pic.png]]\n",
                          "Index"),
      scanner::parse_page("Plan.md", "Back to [[Index]] and [[日本/設定]].\n", "Plan"),
      scanner::parse_page("日本/設定.md", "", "設定"), scanner::parse_page("Lone.md", "", "Lone")};
  const LinkGraph g = LinkGraph::build(RecordLinks(files), types::AttachmentList{"pic.png"});
  const std::string bytes = g.encode();
  auto back = LinkGraph::decode(bytes);
  ASSERT_TRUE(back.has_value());
  expect_same_graph(g, *back);
  EXPECT_EQ(back->orphans(), g.orphans());
  EXPECT_EQ(back->forward_links("Index"), g.forward_links("Index"));

  // An empty graph must read back as a graph without nodes, which is not the same as a failed
  // decode.
  auto empty = LinkGraph::decode(LinkGraph().encode());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->nodes().empty());

  // Every shorter prefix is tried, from no bytes at all to all but the last one.
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(LinkGraph::decode(bytes.substr(0, n))) << n;
  for (std::size_t at : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    std::string damaged = bytes;
    // Flips a single bit, once each in the first, middle and last byte.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    EXPECT_FALSE(LinkGraph::decode(damaged)) << at;
  }
  EXPECT_FALSE(LinkGraph::decode(bytes + "x"));
}

// Numbers past one and two varint bytes (node, line and extras indexes
// above 2^14) read back as they were.
TEST(LinkGraphEncoding, WideNumbersReadBack) {
  std::string text;
  // Each link sits on a line of its own and names a page that doesn't exist, which gives 17,000
  // dead targets beside the two pages. A varint byte carries 7 bits, so two of them end at 16,383,
  // below the highest node and line numbers here. Every third link has an alias, so links with and
  // without one alternate.
  for (int i = 0; i < 17000; ++i) text += fmt::format("[[T{}{}]]\n", i, i % 3 == 0 ? "|alias" : "");
  const std::vector<types::ParsedFile> files = {scanner::parse_page("Many.md", text, "Many"),
                                                scanner::parse_page("Back.md", "[[Many]] [[T16999#End]]\n", "Back")};
  const LinkGraph g = LinkGraph::build(RecordLinks(files), types::AttachmentList{});
  ASSERT_GT(g.nodes().size(), 17000u);
  auto back = LinkGraph::decode(g.encode());
  ASSERT_TRUE(back.has_value());
  expect_same_graph(g, *back);
}

// A file of an earlier form reads as no graph, so the load builds it anew.
TEST(LinkGraphEncoding, EarlierFormsReadAsNone) {
  std::string bytes = LinkGraph().encode();
  // The form byte comes right after the 16 bytes of the heading line. When the form is raised, the
  // value asserted here and the list of older ones must both follow.
  const std::size_t form = std::string_view("skav-link-graph\n").size();
  ASSERT_EQ(bytes[form], '\x04');
  for (char older : {'\x01', '\x02', '\x03'}) {
    bytes[form] = older;
    EXPECT_FALSE(LinkGraph::decode(bytes));
  }
}

}  // namespace
}  // namespace skav::graph
