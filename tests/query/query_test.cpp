// Every report a front answers is one call of the query library: over a
// small vault, each result's JSON is what `skav --json` prints for the
// same request, so the web API and MCP get the command line's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "commands/vault_fixture.hpp"
#include "query/blocks.hpp"
#include "query/check.hpp"
#include "query/export.hpp"
#include "query/links.hpp"
#include "query/list.hpp"
#include "query/pages.hpp"
#include "query/path.hpp"
#include "query/reason.hpp"
#include "query/reason_analyses.hpp"
#include "query/search.hpp"
#include "query/similar.hpp"
#include "query/stats.hpp"
#include "scanner/names.hpp"

namespace skav {
namespace {

// Holds a small vault and its loaded form. A test passes the same request to the library through
// v() and to the program through cli(), then compares the two texts byte for byte.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing has no file, which gives the check report a dead link to find. The word garden
    // occurs here and in Plan, for the search tests.
    v_.write("Home.md", "# Home\n\nSee [[Plan]] and [[Missing]]; the garden grows.\n");
    v_.write("Plan.md", "# Plan\n\nBack to [[Home]], on to [[Planning|the plan]].\n\n## Garden\n\nSeeds in spring.\n");
    // An embed, so Planning also refers to Plan. Lonely, below, neither links nor is linked to,
    // which makes it the unreachable end for the path test.
    v_.write("Planning.md", "# Planning\n\n![[Plan]]\n");
    v_.write("Lonely.md", "# Lonely\n\nNo links here.\n");
    v_.write("rules.tvl", "(given bird)\n(normally r1 bird flies)\n");
    // The program's index first, so both sides read the same caches.
    ASSERT_EQ(v_.run({"index"}).status, 0);
    auto loaded = vault::load({.dir = v_.root(), .log = [](std::string_view) {}});
    // A fatal failure in SetUp makes gtest skip the test body, so v() is not reached with nothing
    // loaded.
    ASSERT_TRUE(loaded) << loaded.error().report();
    loaded_.emplace(std::move(*loaded));
  }

  // The CLI's JSON for `args`, which must be the whole of its output.
  std::string cli(std::vector<std::string> args, int status = 0) {
    const testing::Run r = v_.json(std::move(args));
    // A wrong exit status is recorded but the output is still returned, so the comparison in the
    // caller reports its difference too.
    EXPECT_EQ(r.status, status) << r.err;
    return r.out;
  }

  // Renders a result as the program prints it: pretty JSON and one newline at the end. A failed
  // result is recorded as a test failure and gives an empty string, so the caller's comparison
  // fails instead of reading a value that is not there.
  template <class T>
  static std::string text(const Result<T>& result) {
    EXPECT_TRUE(result) << result.error().report();
    if (!result) return {};
    auto out = json::to_pretty(*result);
    EXPECT_TRUE(out);
    return out ? *out + "\n" : std::string();
  }

  // Valid only once SetUp has filled loaded_.
  const vault::LoadedVault& v() const { return *loaded_; }

  testing::Vault v_;
  std::optional<vault::LoadedVault> loaded_;
};

TEST_F(QueryTest, LinksAndBacklinksMatchTheCommandLine) {
  // Each option in the request has its flag in the command; leaving one out on either side would
  // compare two different questions.
  EXPECT_EQ(text(query::links(v(), {.page = "Home", .depth = 2})), cli({"links", "Home", "--depth", "2"}));
  EXPECT_EQ(text(query::links(v(), {.page = "Plan", .context = 20, .with_conclusions = true})),
            cli({"links", "Plan", "--context", "20", "--with-conclusions"}));
  EXPECT_EQ(text(query::backlinks(v(), {.page = "Plan", .context = 10})),
            cli({"backlinks", "Plan", "--context", "10"}));
  // The name is misspelt on purpose: no page is called Planing, so an answer needs the fuzzy
  // match.
  EXPECT_EQ(text(query::backlinks(v(), {.page = "Planing", .fuzzy = true})), cli({"backlinks", "Planing", "--fuzzy"}));

  auto missing = query::links(v(), {.page = "Nowhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "Page not found: 'Nowhere'");
  // What a web or MCP front gets besides the message: the advice and the
  // problem's name, no text made for a terminal.
  EXPECT_EQ(missing.error().tag(), query::kPageNotFoundTag);
  EXPECT_EQ(missing.error().hint(), "run `skav list` to see all pages, or use --fuzzy for approximate matching.");
}

TEST_F(QueryTest, PathAndSimilarMatchTheCommandLine) {
  // The route is Home -> Plan -> Planning. The command runs without --max-depth, so the request
  // spells out 10 itself, as the similar request below spells out its threshold and limit. A
  // changed default in the command may have to be followed here.
  EXPECT_EQ(text(query::path(v(), {.from = "Home", .to = "Planning", .max_depth = 10})),
            cli({"path", "Home", "Planning"}));
  // Nothing links to Lonely, so no bound would help; the message and the hint both quote the bound
  // that was asked for.
  auto none = query::path(v(), {.from = "Home", .to = "Lonely", .max_depth = 10});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(none.error().message(), "No path found from 'Home' to 'Lonely' within 10 hops");
  EXPECT_EQ(none.error().hint(), "try increasing --max-depth (currently 10) to search further.");

  EXPECT_EQ(text(query::similar(v(), {.query = "Plann", .threshold = 12, .limit = 10})), cli({"similar", "Plann"}));
}

TEST_F(QueryTest, SearchMatchesTheCommandLine) {
  const std::string expected = cli({"search", "garden"});
  // A plain search needs only the folder, so no loaded vault is passed. The searches with `near`
  // pass one, because nearness is counted over its links.
  EXPECT_EQ(text(query::search({.root = v().root, .query = "garden"}, nullptr)), expected);
  EXPECT_EQ(text(query::search({.root = v().root, .query = "garden", .near = "Home", .depth = 1}, &v())),
            cli({"search", "garden", "--near", "Home"}));

  // Plam names no page. As the value of an option it is a usage error, unlike the NotFound that a
  // report gives for its own page.
  auto far = query::search({.root = v().root, .query = "garden", .near = "Plam"}, &v());
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind(), ErrorKind::Usage);
}

TEST_F(QueryTest, CheckAndStatsMatchTheCommandLine) {
  auto checked = query::check(v(), {});
  // The command exits with 1 because the check fails, yet it still prints the whole report, and
  // that is what is compared.
  EXPECT_EQ(text(checked), cli({"check"}, 1));
  // The comparison above does not stop the test on a failed result, so this guards the
  // dereferences below.
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->failed);  // the dead link to Missing
  EXPECT_FALSE(checked->clean);

  EXPECT_EQ(text(query::stats(v(), {.top = 3})), cli({"stats", "--top", "3"}));
}

TEST_F(QueryTest, ReasonStatusMatchesTheCommandLine) {
  const std::string expected = cli({"reason", "status"});
  // One theory, built with default options, serves both status requests; only the filter differs
  // between them.
  auto theory = query::vault_theory(v(), {});
  ASSERT_TRUE(theory) << theory.error().report();
  EXPECT_EQ(text(query::reason_status(v(), *theory, {})), expected);
  EXPECT_EQ(text(query::reason_status(v(), *theory, {.literal = "fl*"})),
            cli({"reason", "status", "--literal", "fl*"}));
}

TEST_F(QueryTest, ListExportAndBlocksMatchTheCommandLine) {
  // Takes the folder alone, while the two reports after it work on the loaded vault.
  EXPECT_EQ(text(query::list({.root = v().root})), cli({"list"}));
  EXPECT_EQ(text(query::export_graph(v())), cli({"export"}));
  EXPECT_EQ(text(query::blocks(v(), {.page = "Plan"})), cli({"blocks", "Plan"}));
}

TEST_F(QueryTest, ReasonAnalysesMatchTheCommandLine) {
  auto theory = query::vault_theory(v(), {});
  ASSERT_TRUE(theory) << theory.error().report();
  auto provenance = query::provenance(v(), *theory, {.literal = "flies"});
  ASSERT_TRUE(provenance) << provenance.error().error.report();
  // The error of provenance carries suggestions beside the plain error, so its result is not the
  // type text() accepts. The report is moved into an ordinary Result to be printed; `provenance`
  // must not be read after this.
  EXPECT_EQ(text(Result<query::ProvenanceReport>(std::move(*provenance))), cli({"reason", "provenance", "flies"}));
  EXPECT_EQ(text(query::conflicts(v(), *theory, {})), cli({"reason", "conflicts"}));

  // One letter short of flies. The near names come back as data of their own, so a front need not
  // take them out of the message.
  auto unknown = query::why_not(v(), *theory, {.literal = "flie"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error.kind(), ErrorKind::NotFound);
  EXPECT_FALSE(unknown.error().suggestions.empty());
}

TEST_F(QueryTest, APageTextIsItsFileAsItIsNow) {
  auto page = query::page_text(v(), {.page = "Plan"});
  ASSERT_TRUE(page) << page.error().report();
  EXPECT_EQ(page->page, "Plan");
  EXPECT_EQ(page->path, "Plan.md");
  EXPECT_EQ(page->content, v_.read("Plan.md"));
  // The size counts bytes, not characters.
  EXPECT_EQ(page->size_bytes, page->content.size());
  auto json = json::to_compact(*page);
  ASSERT_TRUE(json);
  // rfind with position 0 can match only at the start, so this demands that content is the first
  // key of the object.
  EXPECT_EQ(json->rfind("{\"content\":", 0), 0u);

  auto missing = query::page_text(v(), {.page = "Nowhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// A front that found the page itself (MCP, through the page gate) hands it
// over found: named by its path, one file of a shared name; by its name,
// every file of it. Its links are those the request would have found.
TEST(QueryFoundPage, AFoundPageHasTheLinksOfTheRequestThatFoundIt) {
  testing::Vault vault;
  vault.write("en/Note.md", "# Note\n\n[[Home]]\n");
  vault.write("fr/Note.md", "# Note\n\n[[Accueil]]\n");
  vault.write("Home.md", "# Home\n\n[[en/Note]]\n");
  vault.write("Accueil.md", "# Accueil\n\n[[fr/Note]]\n");
  auto loaded = vault::load({.dir = vault.root(), .log = [](std::string_view) {}});
  ASSERT_TRUE(loaded) << loaded.error().report();
  const vault::LoadedVault& v = *loaded;
  // Looked up by path, each entry stands for one of the two files that share the name Note.
  const auto english = scanner::resolve_page_entry("en/Note", v.page_index);
  const auto french = scanner::resolve_page_entry("fr/Note", v.page_index);
  ASSERT_TRUE(english && french);
  const auto targets = [](const query::LinksResult& r) {
    std::vector<std::string> out;
    for (const query::LinkRow& l : r.links) out.push_back(l.target);
    return out;
  };
  const auto sources = [](const query::BacklinksResult& r) {
    std::vector<std::string> out;
    for (const query::BacklinkRow& l : r.backlinks) out.push_back(l.source);
    return out;
  };
  struct Case {
    std::string request;
    // The page's name and, where a single file is meant, its entry. Without an entry the page is
    // all the files of that name.
    query::FoundPage found;
    // Expected names in sorted order, as the results are sorted before the comparison.
    std::vector<std::string> targets;
    std::vector<std::string> sources;
  };
  // The two Notes link to different pages and are linked from different pages, so an answer for
  // the wrong file shows at once. Home expects Note: rows give the page's name without its folder.
  const std::vector<Case> cases = {
      {"fr/Note", {"Note", french}, {"Accueil"}, {"Accueil"}},
      {"en/Note", {"Note", english}, {"Home"}, {"Home"}},
      {"Home", {"Home"}, {"Note"}, {"Note"}},
  };
  // Takes its list by value, so the caller's stays as it was. The order is left to the JSON
  // comparisons, which see it unsorted.
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The overload for a found page returns the result itself: the lookup, which is what can fail
    // for a request, is already done.
    const query::LinksResult found = query::links(v, c.found, {});
    auto requested = query::links(v, {.page = c.request});
    ASSERT_TRUE(requested) << requested.error().report();
    EXPECT_EQ(sorted(targets(found)), c.targets);
    // Comparing the JSON covers all that a front would print, not just the targets.
    EXPECT_EQ(json::to_pretty(found), json::to_pretty(*requested));
    const query::BacklinksResult back = query::backlinks(v, c.found, {});
    auto requested_back = query::backlinks(v, {.page = c.request});
    ASSERT_TRUE(requested_back) << requested_back.error().report();
    EXPECT_EQ(sorted(sources(back)), c.sources);
    EXPECT_EQ(json::to_pretty(back), json::to_pretty(*requested_back));
  }
  // Found by its name alone (no request names a shared page so), the page
  // stands for both files.
  EXPECT_EQ(sorted(targets(query::links(v, {"Note"}, {}))), (std::vector<std::string>{"Accueil", "Home"}));
}

}  // namespace
}  // namespace skav
