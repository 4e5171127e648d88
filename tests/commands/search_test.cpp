// The search command end to end: option checks, query forms, table and JSON
// output, --path and --limit, --near neighbourhoods and the index build.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "types/results.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// All seven pages contain "apple", and only hub contains "orchard". The links run from hub to
// alpha and beta, then from alpha to gamma, so hub's neighbourhood is 3 pages at depth 1 and 4 at
// depth 2, while far, quote and apart stay unlinked. The tests below rely on these counts, so
// adding a page, a link or one of these words means updating them.
void fruit_vault(const Vault& v) {
  v.write("hub.md", "# Hub\nLinks to [[alpha]] and [[beta]].\nThe apple orchard.\n");
  v.write("alpha.md", "# Alpha\n## Fruit\nA red apple here.\nOn to [[gamma]].\n");
  v.write("beta.md", "A red car and an apple.\n");
  v.write("notes/gamma.md", "apple of gamma\n");
  v.write("far.md", "apple far away\n");
  v.write("quote.md", "The \"red apple\" is ripe.\n");
  v.write("apart.md", "The \"red\" one, the \"apple\" one.\n");
}

// Parses a JSON search answer into the set of pages hit. Several hits on one page collapse into
// one entry, so the size counts pages, not matches. Unparseable output records a failure and
// yields an empty set, which lets the calling test go on.
std::set<std::string> pages_of(const Run& r) {
  auto response = json::from_text<types::SearchResponse>(r.out);
  EXPECT_TRUE(response) << r.out;
  std::set<std::string> out;
  if (response)
    for (const auto& hit : response->results) out.insert(hit.page);
  return out;
}

TEST(SearchCommand, OptionChecksComeFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  // The first case breaks several rules at once to fix their order: --semantic is reported ahead
  // of --hybrid and of the --depth faults. A missing feature ends with status 1, a misuse of
  // --depth with status 2.
  const std::vector<Case> cases = {
      {{"search", "x", "--semantic", "--hybrid", "--depth", "0"},
       "Error: --semantic requires the semantic feature.",
       1},
      {{"search", "x", "--hybrid"}, "Error: --hybrid requires the semantic feature.", 1},
      {{"search", "x", "--depth", "2"}, "Error: --depth requires --near to be specified\n", 2},
      {{"search", "x", "--near", "P", "--depth", "0"}, "Error: --depth must be >= 1\n", 2},
  };
  // The directory does not exist: none of these get as far as the vault.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--format", "table", "-d", "/nonexistent/skav-vault"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_skav(args);
    EXPECT_EQ(r.status, c.status) << c.message;
    // A prefix match, because the feature messages listed above stop before whatever the command
    // prints after them.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  }
  // JSON mode keeps status 2 but carries the message as a string without the `Error: ` prefix.
  auto j = run_skav({"--json", "-d", "/nonexistent/skav-vault", "search", "x", "--depth", "2"});
  EXPECT_EQ(j.status, 2);
  EXPECT_NE(j.err.find("\"--depth requires --near to be specified\""), std::string::npos) << j.err;
}

TEST(SearchCommand, FirstSearchBuildsTheIndexWithoutLoadingTheVault) {
  Vault v;
  fruit_vault(v);
  auto first = v.table({"search", "orchard"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("Building search index (run `skav index` to avoid this delay on future queries)"),
            std::string::npos)
      << first.err;
  auto second = v.table({"search", "orchard"});
  EXPECT_EQ(second.status, 0);
  // Silence on stderr shows that the second search reused the index the first one built; the equal
  // output shows that building and reusing give the same answer.
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, first.out);
  // No scan through the loader: the index cache is never written.
  EXPECT_FALSE(v.exists(".skav/index.json"));
}

TEST(SearchCommand, TableOutput) {
  Vault v;
  fruit_vault(v);
  // The query is two plain words, which other pages also contain. The path filter leaves alpha
  // alone, and the header must count after that filter, hence 1 match.
  auto r = v.table({"search", "red apple", "--path", "alpha.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Search results for 'red apple' (1 matches):\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("| Page "), std::string::npos);
  for (const char* column : {"Score", "Line", "Heading", "Context"})
    EXPECT_NE(r.out.find(column), std::string::npos) << column;
  EXPECT_NE(r.out.find("| alpha "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| 3 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| Fruit "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A red apple here."), std::string::npos) << r.out;
}

TEST(SearchCommand, QueryForms) {
  Vault v;
  fruit_vault(v);
  // Exclusion drops the page with the excluded word.
  auto excluded = v.json({"search", "red -car"});
  EXPECT_EQ(excluded.status, 0) << excluded.err;
  EXPECT_EQ(pages_of(excluded), (std::set<std::string>{"alpha", "quote", "apart"}));
  // A phrase needs its words next to each other, in order, whatever
  // stands between them.
  auto phrase = v.json({"search", "\"red apple\""});
  EXPECT_EQ(phrase.status, 0) << phrase.err;
  EXPECT_EQ(pages_of(phrase), (std::set<std::string>{"alpha", "quote"}));

  struct Refused {
    std::string query;
    std::string message;
    int status;
  };
  // A query of blanks is treated like an empty one and is a usage error with status 2, whereas an
  // unknown field is only found while parsing the query and gives status 1.
  for (const auto& c : std::vector<Refused>{{"title:apple",
                                             "Error: parsing query title:apple: Field does not exist: 'title'. The "
                                             "fields a query can name are page_name (the exact page name) and body; "
                                             "to search for the text as it stands, put it in double quotes\n",
                                             1},
                                            {"   ", "Error: Empty search query\n", 2},
                                            {"", "Error: Empty search query\n", 2}}) {
    auto r = v.table({"search", c.query});
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.err, c.message) << c.query;
    EXPECT_EQ(r.out, "");
  }
  // The unclosed bracket makes the glob invalid. It must be reported as an error rather than
  // quietly matching nothing.
  auto bad_glob = v.table({"search", "apple", "--path", "notes/[a"});
  EXPECT_EQ(bad_glob.status, 1);
  EXPECT_EQ(bad_glob.err.rfind("Error: Invalid path glob: ", 0), 0u) << bad_glob.err;
}

TEST(SearchCommand, JsonPathAndLimit) {
  Vault v;
  fruit_vault(v);
  auto all = v.json({"search", "apple"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out.rfind("{\n  \"query\": \"apple\",\n  \"total_matches\": 7,\n  \"results\": [\n", 0), 0u) << all.out;
  // gamma has no heading above its hit, so both heading fields are written as null instead of
  // being left out.
  EXPECT_NE(all.out.find("\"page\": \"gamma\",\n      \"path\": \"notes/gamma.md\",\n      \"line\": 1,\n"
                         "      \"column\": 1,\n      \"context\": \"apple of gamma\",\n      \"heading\": null,\n"
                         "      \"heading_level\": null,\n      \"score\": "),
            std::string::npos)
      << all.out;
  // These keys belong to other kinds of search and must be absent here, not null.
  for (const char* key : {"\"near\"", "\"depth\"", "\"neighbourhood_size\"", "\"snapshot\""})
    EXPECT_EQ(all.out.find(key), std::string::npos) << key;

  EXPECT_EQ(pages_of(v.json({"search", "apple", "--path", "notes/*"})), std::set<std::string>{"gamma"});

  // The header counts every match; the rows stop at the limit.
  auto one = v.table({"search", "apple", "--limit", "1"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out.rfind("Search results for 'apple' (7 matches):\n", 0), 0u) << one.out;
  auto none = v.table({"search", "apple", "--limit", "0"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out.rfind("Search results for 'apple' (7 matches):\n", 0), 0u) << none.out;
  // A limit of 0 means no rows, not unlimited rows: the output must be shorter than with one row.
  EXPECT_LT(none.out.size(), one.out.size());
  EXPECT_EQ(none.out.find("| alpha"), std::string::npos);
}

// Enough pages for a build in parts, from a few words, so that many
// scores tie; each query's whole JSON answer (pages, lines, snippets,
// scores) after a first index, after --no-cache, and after an edit brought
// in by a warm index or by --no-cache again.
TEST(SearchCommand, AnswersAlikeAfterAFirstANoCacheAndAWarmIndex) {
  Vault v;
  const char* words[] = {"apple", "banana", "cherry", "date", "elder", "fig", "grape"};
  for (int i = 0; i < 300; ++i) {
    std::string text = fmt::format("# Note {}\n\n", i);
    // The words depend on i only through its remainders by 7 and 3, so the list repeats every 21
    // pages and scores can tie. For i = 4 the start is 20 % 7 = 6 and the step 4 % 3 + 1 = 2,
    // which gives grape, banana, date, fig, apple, cherry, elder.
    for (int w = 0; w < 3 + i % 7; ++w) text += fmt::format("{} ", words[(i * 5 + w * (i % 3 + 1)) % 7]);
    text += i % 4 == 0 ? "\n\nSee [[Note 1]]. `apple code`\n" : "\n";
    v.write(fmt::format("{}/Note {:03}.md", i % 5 == 0 ? "a" : "b", i), text);
  }
  // `zebra` is in no page until the edit below, so an empty answer is compared too, while `note`
  // is in every page's heading.
  const std::vector<std::string> queries = {"apple",         "apple banana", "\"banana cherry\"",    "+fig -grape",
                                            "elder OR date", "zebra",        "page_name:\"Note 7\"", "note"};
  // Collects stdout only and checks no status, because a query without matches ends with 1. The
  // limit of 1000 is above the 300 pages, so no page is cut off and a change in the order of ties
  // shows up.
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const std::string& q : queries) out.push_back(v.json({"search", q, "--limit", "1000"}).out);
    return out;
  };
  ASSERT_EQ(v.json({"index"}).status, 0);
  const auto first = answers();
  // Guards the comparisons that follow: if the search failed and printed nothing each time, the
  // answers would be equal as well.
  EXPECT_NE(first[0].find("\"total_matches\": "), std::string::npos) << first[0];
  ASSERT_EQ(v.json({"--no-cache", "index"}).status, 0);
  EXPECT_EQ(answers(), first);

  // One page changed, one removed and one added, so the update has to handle all three kinds of
  // edit.
  v.write("b/Note 004.md", "# Note 4\n\nzebra apple banana cherry\n");
  v.remove("b/Note 008.md");
  v.write("c/New.md", "zebra zebra fig\n");
  ASSERT_EQ(v.json({"index"}).status, 0);
  const auto warm = answers();
  // Proves that the edit reached the index; a stale index would give the old answers, and `zebra`
  // now has matches.
  EXPECT_NE(warm, first);
  ASSERT_EQ(v.json({"--no-cache", "index"}).status, 0);
  // The full rebuild serves as the reference: the incremental update must give the same text,
  // scores and tie order included.
  EXPECT_EQ(answers(), warm);
}

TEST(SearchCommand, NoMatchesEndsWithStatusOne) {
  Vault v;
  fruit_vault(v);
  auto t = v.table({"search", "zebra"});
  // Unlike `similar`, an empty search is status 1. JSON mode still writes the normal response with
  // zero matches to stdout, so scripts can parse it.
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  // Searched for rather than compared whole, since this first search also prints the
  // index-building note on stderr.
  EXPECT_NE(t.err.find("No matches found for 'zebra'.\n\nHint: try different search terms, or use --near <page> to "
                       "search within a neighbourhood.\n"),
            std::string::npos)
      << t.err;
  auto j = v.json({"search", "zebra"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.out, "{\n  \"query\": \"zebra\",\n  \"total_matches\": 0,\n  \"results\": []\n}\n");
}

TEST(SearchCommand, NearNeedsTheIndexedGraph) {
  Vault v;
  fruit_vault(v);
  // A plain search builds its own index when none exists, but --near does not: it needs the graph
  // that `skav index` stores, and stops without it.
  auto unindexed = v.table({"search", "apple", "--near", "hub"});
  EXPECT_EQ(unindexed.status, 1);
  EXPECT_EQ(unindexed.err, "Error: Graph required for --near. Run `skav index` first.\n");

  ASSERT_EQ(v.table({"index"}).status, 0);
  auto one = v.json({"search", "apple", "--near", "hub"});
  ASSERT_EQ(one.status, 0) << one.err;
  // The start page belongs to its own neighbourhood: hub plus its two link targets makes 3.
  EXPECT_EQ(pages_of(one), (std::set<std::string>{"hub", "alpha", "beta"}));
  EXPECT_NE(one.out.find("\"total_matches\": 3,\n  \"near\": \"hub\",\n  \"depth\": 1,\n"
                         "  \"neighbourhood_size\": 3,\n  \"results\": ["),
            std::string::npos)
      << one.out;

  // Depth 2 adds gamma through alpha, making 4 pages. The name given as `HUB` is resolved
  // regardless of case and printed as hub.
  auto two = v.table({"--verbose", "search", "apple", "--near", "HUB", "--depth", "2"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out.rfind("Search results for 'apple' (4 matches, near: hub, depth: 2, 4 pages):\n", 0), 0u) << two.out;
  // The figures of --verbose go to stderr. The match stops before the time itself, which differs
  // from run to run.
  EXPECT_NE(two.err.find("near: hub\ndepth: 2\nneighbourhood size: 4\nBFS time: "), std::string::npos) << two.err;
  EXPECT_EQ(two.out.find("| far "), std::string::npos);

  // The limit cuts the neighbourhood's hits, not the vault's.
  auto limited = v.json({"search", "apple", "--near", "hub", "--limit", "2"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_NE(limited.out.find("\"total_matches\": 3,"), std::string::npos) << limited.out;
  EXPECT_EQ(pages_of(limited).size(), 2u);
  // far has a single match, and six other pages match as well. Were the limit of 1 applied before
  // the neighbourhood filter, a better-scored page could take the only place and leave nothing.
  auto far_only = v.json({"search", "apple", "--near", "far", "--limit", "1"});
  ASSERT_EQ(far_only.status, 0) << far_only.err;
  EXPECT_EQ(pages_of(far_only), std::set<std::string>{"far"});

  // A neighbourhood without matches is no match at all.
  auto empty = v.table({"search", "orchard", "--near", "far"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("No matches found for 'orchard'."), std::string::npos);
}

TEST(SearchCommand, NearAtANameSeveralPagesShareListsThem) {
  Vault v;
  v.write("de/Index.md", "apple [[fr/Index]]\n");
  v.write("fr/Index.md", "apple\n");
  ASSERT_EQ(v.table({"index"}).status, 0);
  // Both files have the page name Index, so the name alone cannot pick one. The command refuses
  // with status 2 and lists the paths instead of choosing.
  auto r = v.table({"search", "apple", "--near", "Index"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Error: Page not found: 'Index'\n\nHint: 'Index' names 2 pages: de/Index.md, fr/Index.md \u2014 "
            "give the path\n");
  // The path settles it, and may be given without its .md extension.
  auto by_path = v.json({"search", "apple", "--near", "de/Index"});
  EXPECT_EQ(by_path.status, 0) << by_path.err;
}

TEST(SearchCommand, ADamagedIndexSaysSoUntilIndexRebuildsIt) {
  Vault v;
  fruit_vault(v);
  ASSERT_EQ(v.table({"index"}).status, 0);
  // Overwrites each file of the stored index, so the result does not depend on which one is opened
  // first.
  for (const auto& e : std::filesystem::directory_iterator(v.root() + "/.skav/search"))
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "junk";
  auto broken = v.table({"search", "apple"});
  // A damaged index is reported, not rebuilt on the fly as a missing one is; the user has to run
  // `skav index`.
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("Error: opening search index at ", 0), 0u) << broken.err;
  EXPECT_NE(broken.err.find("\n\nHint: The search index is damaged or unreadable; run `skav index` to rebuild it.\n"),
            std::string::npos)
      << broken.err;
  auto j = v.json({"search", "apple"});
  EXPECT_EQ(j.status, 1);
  // In JSON mode the hint is part of the error string, hence the closing quote in the text
  // searched for.
  EXPECT_NE(j.err.find("run `skav index` to rebuild it.\""), std::string::npos) << j.err;

  // A plain `index` must be enough for the repair, without --no-cache, even though no page has
  // changed since the last run.
  ASSERT_EQ(v.table({"index"}).status, 0);
  auto healed = v.json({"search", "apple"});
  EXPECT_EQ(healed.status, 0) << healed.err;
  EXPECT_EQ(pages_of(healed).size(), 7u);
}

TEST(SearchCommand, UnknownNearPage) {
  Vault v;
  fruit_vault(v);
  // Six pages starting with "a" and a digit give more candidates for `a` than the message shows,
  // which pins the cut at five names.
  for (const char* name : {"a1.md", "a2.md", "a3.md", "a4.md", "a5.md", "a6.md"}) v.write(name, "x\n");
  ASSERT_EQ(v.table({"index"}).status, 0);
  struct Case {
    std::string near;
    std::string message;
  };
  // `zzz` is close to nothing and gets no suggestion, while `lph` is found inside alpha. For `a`,
  // pages such as alpha, beta and gamma contain the letter too, yet a1 to a5 must come first.
  for (const auto& c : std::vector<Case>{
           {"zzz", "Error: Page not found: 'zzz'\n"},
           {"lph", "Error: Page not found: 'lph'. Did you mean: alpha\n"},
           {"a", "Error: Page not found: 'a'. Did you mean: a1, a2, a3, a4, a5\n"},
       }) {
    auto r = v.table({"search", "apple", "--near", c.near});
    // An unknown --near page is status 2, unlike the status 1 of an unknown page in `links` or
    // `path`.
    EXPECT_EQ(r.status, 2) << c.near;
    EXPECT_EQ(r.err, c.message);
  }
}

}  // namespace
}  // namespace skav::testing
