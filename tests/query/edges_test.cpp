// Each report's own edge cases, asked of the query library alone: a name
// that finds no page, a name several pages share, a vault loaded at a past
// snapshot, and an empty vault.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/vault_fixture.hpp"
#include "graph/pages.hpp"
#include "query/check.hpp"
#include "query/export.hpp"
#include "query/links.hpp"
#include "query/list.hpp"
#include "query/pages.hpp"
#include "query/path.hpp"
#include "query/search.hpp"
#include "query/similar.hpp"
#include "query/stats.hpp"
#include "vault/reindex.hpp"

namespace skav {
namespace {

const vault::LogSink kQuiet = [](std::string_view) {};

// Loads the vault's current files, or the snapshot named by `at`. A failed load is recorded as a
// test failure and an empty vault is returned, so the caller goes on and its own assertions fail
// too.
vault::LoadedVault load(const testing::Vault& vault, std::optional<std::string> at = std::nullopt) {
  auto loaded = vault::load({.dir = vault.root(), .at = std::move(at), .log = kQuiet});
  // gtest evaluates the streamed text only when the assertion fails, so error() is not asked of a
  // loaded vault.
  EXPECT_TRUE(loaded) << loaded.error().report();
  return loaded ? std::move(*loaded) : vault::LoadedVault{};
}

// Drops the value and keeps the error, so that reports with different result types fit the one
// signature of NamedReport::ask.
template <class T>
std::optional<Error> failure(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Keeps the order of the report, so comparisons against it check the order as well.
std::vector<std::string> targets(const query::LinksResult& r) {
  std::vector<std::string> out;
  for (const query::LinkRow& l : r.links) out.push_back(l.target);
  return out;
}

// The reports that take a page name, asked for `name`.
struct NamedReport {
  std::string report;
  // Gives the report's error, or nullopt when the report answers.
  std::function<std::optional<Error>(const vault::LoadedVault&, const std::string&)> ask;
};
// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid for the loops over it.
const std::vector<NamedReport>& named_reports() {
  // A path has two ends that can fail to resolve, so it is listed twice, each time with Home as
  // the other end.
  static const std::vector<NamedReport> reports = {
      {"links", [](const auto& v, const auto& n) { return failure(query::links(v, {.page = n})); }},
      {"backlinks", [](const auto& v, const auto& n) { return failure(query::backlinks(v, {.page = n})); }},
      {"path from",
       [](const auto& v, const auto& n) { return failure(query::path(v, {.from = n, .to = "Home", .max_depth = 5})); }},
      {"path to",
       [](const auto& v, const auto& n) { return failure(query::path(v, {.from = "Home", .to = n, .max_depth = 5})); }},
      {"page text", [](const auto& v, const auto& n) { return failure(query::page_text(v, {.page = n})); }},
  };
  return reports;
}

class QueryEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    // The links make Home -> Plan -> fr/Note, Home -> en/Note -> Home and fr/Note -> Plan -> Home.
    // Each Note is therefore at most two hops from Home in both directions, well inside the depth
    // of 5 that the path reports ask for.
    vault_.write("Home.md", "# Home\n\nSee [[Plan]] and [[en/Note]].\n");
    // Each Note is reached by a link of its own: a path goes file to file.
    vault_.write("Plan.md", "# Plan\n\nBack to [[Home]], on to [[fr/Note]].\n");
    vault_.write("en/Note.md", "# Note\n\n[[Home]]\n");
    vault_.write("fr/Note.md", "# Note\n\n[[Plan]]\n");
    // Loading comes after the last write, since the tests query what was read here.
    loaded_ = load(vault_);
  }
  testing::Vault vault_;
  vault::LoadedVault loaded_;
};

TEST_F(QueryEdges, ANameThatFindsNoPageIsPageNotFound) {
  for (const NamedReport& r : named_reports()) {
    SCOPED_TRACE(r.report);
    const std::optional<Error> e = r.ask(loaded_, "Nowhere");
    // Stops the test before the lines below dereference an empty optional.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ErrorKind::NotFound);
    EXPECT_EQ(e->tag(), query::kPageNotFoundTag);
    EXPECT_NE(e->message().find("Nowhere"), std::string::npos) << e->message();
  }
}

TEST_F(QueryEdges, ANameSeveralPagesShareNamesThemAndTheirPathsFindEach) {
  for (const NamedReport& r : named_reports()) {
    SCOPED_TRACE(r.report);
    const std::optional<Error> e = r.ask(loaded_, "Note");
    ASSERT_TRUE(e);
    // The kind is the same as for a name without a page; only the tag tells the two problems
    // apart.
    EXPECT_EQ(e->kind(), ErrorKind::NotFound);
    EXPECT_EQ(e->tag(), graph::kSeveralPagesTag);
    EXPECT_NE(e->hint().find("en/Note.md"), std::string::npos) << e->hint();
    EXPECT_NE(e->hint().find("fr/Note.md"), std::string::npos) << e->hint();
    // The same reports must answer once the folder is given, so the paths offered in the hint are
    // usable as page names.
    for (const std::string path : {"en/Note", "fr/Note"}) {
      const std::optional<Error> by_path = r.ask(loaded_, path);
      EXPECT_FALSE(by_path) << path << ": " << by_path->report();
    }
  }
  // The two files link to different pages, which shows that a path picks out its own file and does
  // not merge both.
  auto english = query::links(loaded_, {.page = "en/Note"});
  auto french = query::links(loaded_, {.page = "fr/Note"});
  ASSERT_TRUE(english && french);
  EXPECT_EQ(targets(*english), std::vector<std::string>{"Home"});
  EXPECT_EQ(targets(*french), std::vector<std::string>{"Plan"});
}

TEST(QueryAt, AVaultLoadedAtASnapshotAnswersAsItWasThen) {
  testing::Vault vault;
  vault.write("Home.md", "# Home\n\nSee [[Plan]].\n");
  vault.write("Plan.md", "# Plan\n");
  // Each reindex records a snapshot: this one holds Home and Plan, the next one also Later. Both
  // are needed for HEAD~1 to name the first.
  ASSERT_TRUE(vault::reindex({.open = {.dir = vault.root(), .log = kQuiet}}));
  vault.write("Home.md", "# Home\n\nSee [[Plan]] and [[Later]].\n");
  vault.write("Later.md", "# Later\n\nBack to [[Home]].\n");
  ASSERT_TRUE(vault::reindex({.open = {.dir = vault.root(), .log = kQuiet}}));

  const vault::LoadedVault then = load(vault, "HEAD~1");
  ASSERT_TRUE(then.snapshot);
  auto links = query::links(then, {.page = "Home"});
  ASSERT_TRUE(links) << links.error().report();
  EXPECT_EQ(targets(*links), std::vector<std::string>{"Plan"});
  EXPECT_EQ(links->snapshot, then.snapshot);
  // Later.md is on disk by now, yet the page is not found: the answer comes from the snapshot and
  // not from the folder.
  const std::optional<Error> later = failure(query::links(then, {.page = "Later"}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->tag(), query::kPageNotFoundTag);
  auto stats = query::stats(then, {});
  ASSERT_TRUE(stats) << stats.error().report();
  // Home and Plan, joined by the single link Home -> Plan.
  EXPECT_EQ(stats->pages, 2u);
  EXPECT_EQ(stats->links, 1u);
  EXPECT_EQ(stats->snapshot, then.snapshot);
  auto graph = query::export_graph(then);
  ASSERT_TRUE(graph) << graph.error().report();
  EXPECT_EQ(graph->node_count, 2u);
  EXPECT_EQ(graph->snapshot, then.snapshot);

  const vault::LoadedVault now = load(vault);
  // Without `at` there is no snapshot to name, and the reports on this vault carry none either.
  EXPECT_FALSE(now.snapshot);
  auto links_now = query::links(now, {.page = "Home"});
  ASSERT_TRUE(links_now) << links_now.error().report();
  // Later comes first although Home writes Plan first: the order is the report's own. The
  // parentheses keep the preprocessor from splitting the macro's arguments at the comma inside the
  // braces.
  EXPECT_EQ(targets(*links_now), (std::vector<std::string>{"Later", "Plan"}));
  EXPECT_FALSE(links_now->snapshot);
}

TEST(QueryEmpty, AnEmptyVaultGivesEmptyReportsAndFindsNoPage) {
  testing::Vault vault;
  const vault::LoadedVault v = load(vault);
  auto stats = query::stats(v, {});
  ASSERT_TRUE(stats) << stats.error().report();
  EXPECT_EQ(stats->pages, 0u);
  EXPECT_EQ(stats->links, 0u);
  EXPECT_TRUE(stats->most_linked.empty());
  auto check = query::check(v, {});
  ASSERT_TRUE(check) << check.error().report();
  // With no pages there is nothing to complain of, so the check passes and does not count
  // emptiness as a failure.
  EXPECT_TRUE(check->clean);
  EXPECT_FALSE(check->failed);
  auto graph = query::export_graph(v);
  ASSERT_TRUE(graph) << graph.error().report();
  EXPECT_EQ(graph->node_count, 0u);
  EXPECT_EQ(graph->edge_count, 0u);
  auto list = query::list({.root = v.root});
  ASSERT_TRUE(list) << list.error().report();
  EXPECT_EQ(list->total, 0u);
  auto similar = query::similar(v, {.query = "Home", .threshold = 64, .limit = 5});
  ASSERT_TRUE(similar) << similar.error().report();
  EXPECT_TRUE(similar->results.empty());
  auto search = query::search({.root = v.root, .query = "garden"}, &v);
  ASSERT_TRUE(search) << search.error().report();
  EXPECT_EQ(search->total_matches, 0u);
  // For both path entries the two ends are now Home, and the answer is still a missing page, not a
  // path of no hops.
  for (const NamedReport& r : named_reports()) {
    SCOPED_TRACE(r.report);
    const std::optional<Error> e = r.ask(v, "Home");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tag(), query::kPageNotFoundTag);
  }
}

}  // namespace
}  // namespace skav
