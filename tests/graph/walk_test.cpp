// The breadth-first link walk, page lookup and link snippets.
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_layers/temp_dir.hpp"
#include "graph/link_context.hpp"
#include "graph/link_graph.hpp"
#include "graph/pages.hpp"
#include "graph_fixture.hpp"

namespace skav::graph {
namespace {

using testing::graph_of;
using testing::PageSpec;
using Rows = std::vector<std::string>;

// "hop source->target@line" per link met.
Rows rows_of(const std::vector<WalkedLink>& links) {
  Rows out;
  // Rows keep the order of the walk, so the comparisons below check the order in which links are
  // met as well as their content.
  for (const auto& l : links) out.push_back(fmt::format("{} {}->{}@{}", l.hop, l.source, l.target, l.line));
  return out;
}

struct WalkCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and free of spaces
  // and hyphens.
  const char* name;
  std::vector<PageSpec> pages;
  const char* start;
  std::uint64_t depth;
  WalkDirection direction;
  Rows expected;
};

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, MeetsLinksHopByHop) {
  const WalkCase& c = GetParam();
  // The temporary graph lives until the end of this statement, so rows_of runs while it still
  // exists.
  EXPECT_EQ(rows_of(graph_of(c.pages).walk(c.start, c.depth, c.direction)), c.expected);
}

constexpr auto kForward = WalkDirection::Forward;
constexpr auto kBackward = WalkDirection::Backward;

INSTANTIATE_TEST_SUITE_P(
    Cases, Walk,
    ::testing::Values(
        WalkCase{"depth_zero_meets_nothing", {{"A.md", {"B"}}, {"B.md", {}}}, "A", 0, kForward, {}},
        // The cycle back to A gives its row, but A is not expanded again.
        WalkCase{"depth_two_with_a_cycle",
                 {{"A.md", {"B"}}, {"B.md", {"A", "C"}}, {"C.md", {"A"}}},
                 "A",
                 2,
                 kForward,
                 {"1 A->B@1", "2 B->C@2", "2 B->A@1"}},
        WalkCase{
            "self_link_gives_a_row", {{"A.md", {"A", "B"}}, {"B.md", {}}}, "A", 3, kForward, {"1 A->B@2", "1 A->A@1"}},
        WalkCase{"dead_target_ends_the_walk", {{"A.md", {"X"}}}, "A", 3, kForward, {"1 A->X@1"}},
        // C is reached at hop 1 first; B's link to it is met but C is not
        // expanded twice.
        WalkCase{"first_reach_fixes_the_hop",
                 {{"A.md", {"B", "C"}}, {"B.md", {"C"}}, {"C.md", {"D"}}, {"D.md", {}}},
                 "A",
                 3,
                 kForward,
                 {"1 A->C@2", "1 A->B@1", "2 C->D@1", "2 B->C@1"}},
        WalkCase{"backward_follows_links_to_their_sources",
                 {{"A.md", {}}, {"B.md", {"A"}}, {"C.md", {"A"}}, {"D.md", {"B"}}},
                 "A",
                 2,
                 kBackward,
                 {"1 C->A@1", "1 B->A@1", "2 D->B@1"}},
        WalkCase{"backward_depth_one_stays_at_the_page",
                 {{"A.md", {}}, {"B.md", {"A"}}, {"D.md", {"B"}}},
                 "A",
                 1,
                 kBackward,
                 {"1 B->A@1"}},
        WalkCase{"unknown_start_meets_nothing", {{"A.md", {"B"}}}, "Q", 5, kForward, {}},
        WalkCase{"names_are_exact", {{"A.md", {"B"}}}, "a", 5, kForward, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Walk, RepeatedLinkOnOneLineMeetsOnce) {
  // Two links to B on line 1 and one on line 2.
  auto files = testing::scan({{"A.md", {"B", "B", "B"}}, {"B.md", {}}});
  files[0].links[1].line = 1;
  const LinkGraph g = LinkGraph::build(RecordLinks(files));
  EXPECT_EQ(rows_of(g.walk("A", 1, kForward)), (Rows{"1 A->B@3", "1 A->B@1"}));
  // Walking backward changes which end is followed, not how a row reads: the source still comes
  // first.
  EXPECT_EQ(rows_of(g.walk("B", 1, kBackward)), (Rows{"1 A->B@3", "1 A->B@1"}));
}

TEST(Walk, CarriesTheLinkDataOfForwardLinks) {
  auto files = testing::scan({{"notes/A.md", {"B", "C"}}, {"B.md", {}}});
  // The link data is set on the records before the graph is built from them.
  files[0].links[0].alias = "bee";
  files[0].links[0].heading = "Top";
  files[0].links[1].is_embed = true;
  const LinkGraph g = LinkGraph::build(RecordLinks(files));
  const auto walked = g.walk("A", 1, kForward);
  const auto direct = g.forward_links("A");
  // Fatal on purpose, since the loop indexes direct by the size of walked.
  ASSERT_EQ(walked.size(), direct.size());
  for (std::size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i].target, direct[i].target);
    EXPECT_EQ(walked[i].source_path, direct[i].source_path);
    EXPECT_EQ(walked[i].alias, direct[i].alias);
    EXPECT_EQ(walked[i].heading, direct[i].heading);
    EXPECT_EQ(walked[i].is_embed, direct[i].is_embed);
    EXPECT_EQ(walked[i].line, direct[i].line);
  }
  // Both lists run last link first, so the aliased link to B, first in the file, is at the back
  // and the embedded link to C is at the front.
  EXPECT_EQ(walked.back().alias, "bee");
  EXPECT_TRUE(walked.front().is_embed);
}

std::vector<scanner::PageEntry> pages() {
  return {{"Alpha", "Alpha.md"}, {"Project Plan", "work/Project Plan.md"}, {"Gardening", "Gardening.md"}};
}

struct LookupCase {
  const char* reference;
  PageMatch match;
  std::optional<std::string> expected;  // nothing: not found
};

TEST(ResolvePage, ExactThenNearestElseNotFound) {
  // Exact ignores case and also takes a path without its extension; the answer is the page's name
  // either way, so "work/project plan" gives "Project Plan". Word order and spelling may differ
  // only under OrNearest, which still refuses a reference with nothing close to it.
  const LookupCase cases[] = {
      {"alpha", PageMatch::Exact, "Alpha"},
      {"work/project plan", PageMatch::Exact, "Project Plan"},
      {"plan project", PageMatch::Exact, std::nullopt},
      // Same words in another order: the same signature.
      {"plan project", PageMatch::OrNearest, "Project Plan"},
      {"Gardenin", PageMatch::OrNearest, "Gardening"},
      {"zzzz qqqq", PageMatch::OrNearest, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = find_page(c.reference, pages(), c.match);
    if (c.expected) {
      // The text after the assertion is evaluated only when it fails, so error() is not read from
      // a result that holds a value. The same holds for *got in the other branch.
      ASSERT_TRUE(got) << c.reference << ": " << got.error().message();
      EXPECT_EQ(*got, *c.expected) << c.reference;
    } else {
      ASSERT_FALSE(got) << c.reference << " gave " << *got;
      EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
      EXPECT_EQ(got.error().message(), fmt::format("Page not found: '{}'", c.reference));
    }
  }
}

TEST(ResolvePage, NearestTiesGoToTheFirstPage) {
  // Both names hold the same two words and the reference differs from them in case and
  // punctuation, so they are equally near and list order decides.
  const std::vector<scanner::PageEntry> twins{{"Plan Project", "a.md"}, {"Project Plan", "b.md"}};
  EXPECT_EQ(*find_page("plan-project!", twins, PageMatch::OrNearest), "Plan Project");
}

TEST(Neighbourhood, UnknownNameIsNotFound) {
  // Unlike walk, which gives no rows for an unknown start, this call reports an error.
  EXPECT_EQ(graph_of({{"A.md", {}}}).neighbourhood("Q", 1).error().kind(), ErrorKind::NotFound);
}

struct ContextCase {
  const char* name;
  std::string text;
  std::uint32_t line;
  // Bytes kept on each side of the link, before either end is widened to a whole character.
  std::uint64_t width;
  std::optional<std::string> expected;
};

TEST(LinkContextLine, CutsAroundTheFirstLinkOfTheLine) {
  // In the first case the link covers bytes 3 to 8. Five bytes back would pass the start of the
  // line, so the cut begins at 0, and five bytes on ends it at 13, before [[Y]]. In the widening
  // cases each accented letter takes two bytes: one byte back from a link at 4 lands on 3, inside
  // a letter, so the cut moves out to 2.
  const ContextCase cases[] = {
      {"few_bytes_before_the_link", "abc[[X]] and [[Y]] tail", 1, 5, "abc[[X]] and "},
      {"line_zero_is_the_first", "x [[A]] y\nz", 0, 1, " [[A]] "},
      {"later_line", "one\ntwo [[B]] three", 2, 100, "two [[B]] three"},
      {"crlf_ending_dropped", "x[[A]]\r\nnext", 1, 10, "x[[A]]"},
      {"start_widened_to_whole_character", "\u00e9\u00e9[[A]]", 1, 1, "\u00e9[[A]]"},
      {"end_widened_to_whole_character", "[[A]]\u00e9\u00e9", 1, 1, "[[A]]\u00e9"},
      {"missing_line", "only [[A]]", 2, 5, std::nullopt},
      {"no_link", "plain text", 1, 5, std::nullopt},
      {"unclosed_link", "a [[b", 1, 5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(link_context_line(c.text, c.line, c.width), c.expected) << c.name;
}

TEST(LinkContexts, ReadsPageFilesUnderTheRoot) {
  TempDir dir;
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // contexts reads it.
  std::ofstream(dir / "A.md") << "intro\nsee [[B]] now\n";
  LinkContexts contexts(dir.path(), 4);
  // Four bytes on each side, "see " and " now", are just enough for the whole line.
  EXPECT_EQ(contexts.at("A.md", 2), "see [[B]] now");
  EXPECT_EQ(contexts.at("A.md", 1), std::nullopt);
  EXPECT_EQ(contexts.at("missing.md", 1), std::nullopt);
}

}  // namespace
}  // namespace skav::graph
