/*
 * Checks how a report is put together from scanned files, pages and a link graph, and which
 * reports make a run fail. A small in-memory vault holds one finding of each basic kind, so
 * switching sections on and off shows up as counts of one or zero. The theory cache is passed as a
 * null pointer, an object or a vault path, which changes the grounding counts but leaves the other
 * findings to the vault data. The last test fills reports by hand and needs no vault.
 */
#include "check/check.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph_fixture.hpp"

namespace skav::check {
namespace {

types::Hash32 hash_of(std::uint8_t b) {
  types::Hash32 h;
  h.bytes[0] = b;
  return h;
}

// A links to B and to the missing X, B links back, C is an orphan with a
// rule block that does not parse; B carries a syntax warning and one leaf.
struct Fixture {
  // The indices used in the constructor count on scan returning the files in the order listed
  // here: 1 is B.md and 2 is C.md.
  std::vector<types::ParsedFile> files = graph::testing::scan({{"A.md", {"B", "X"}}, {"B.md", {"A"}}, {"C.md", {}}});
  std::vector<scanner::PageEntry> pages;
  graph::LinkGraph graph;

  Fixture() {
    files[1].diagnostics.push_back({types::DiagnosticLevel::Warning, "odd list", "B.md", 3, 1});
    // This is the leaf that the grounding test looks up by its hash; changing the 7 here changes
    // how many groundings count as broken there.
    files[1].merkle_leaves.push_back({types::leaf::Paragraph{}, 1, 1, hash_of(7), std::nullopt, std::nullopt});
    // The first form is well formed and the second is not a known one, so the block yields exactly
    // one error.
    files[2].tvl_blocks.push_back({"C.md", "C", 2, 4, "(given (a)) (frob)\n"});
    for (const auto& f : files) pages.push_back({f.page_name, f.path});
    graph = graph::LinkGraph::build(graph::RecordLinks(files));
  }
  Vault vault() const { return {.files = files, .pages = pages, .graph = graph}; }
};

struct SectionsCase {
  const char* name;
  Sections sections;
  // Expected number of findings per section. Drift has no column because it is expected to be
  // empty in each case.
  std::size_t dead, orphans, syntax, tvl;
};

TEST(CheckVault, SectionsLeftOutStayEmpty) {
  const Fixture f;
  // A flag left out of an initializer keeps its default, which is on. So {} selects everything,
  // and each case names just the sections it turns off.
  const SectionsCase cases[] = {
      {"all", {}, 1, 1, 1, 1},
      {"dead_links_only", {.orphans = false, .syntax = false, .tvl = false, .drift = false}, 1, 0, 0, 0},
      {"orphans_and_syntax", {.dead_links = false, .tvl = false, .drift = false}, 0, 1, 1, 0},
      {"tvl_only", {.dead_links = false, .orphans = false, .syntax = false, .drift = false}, 0, 0, 0, 1},
      {"none", {false, false, false, false, false}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Report r = check_vault(f.vault(), c.sections, nullptr);
    EXPECT_EQ(r.dead_links.size(), c.dead) << c.name;
    EXPECT_EQ(r.orphans.size(), c.orphans) << c.name;
    EXPECT_EQ(r.syntax_errors.size(), c.syntax) << c.name;
    EXPECT_EQ(r.tvl_diagnostics.size(), c.tvl) << c.name;
    EXPECT_TRUE(r.drift_diagnostics.empty()) << c.name;
    EXPECT_EQ(r.clean(), c.dead + c.orphans + c.syntax + c.tvl == 0) << c.name;
    // Counted whatever the selection.
    EXPECT_EQ(r.summary.total_tvl_blocks, 1u) << c.name;
    // These summary counts follow the selection: a section left out reports zero here even though
    // the vault has such a finding.
    EXPECT_EQ(r.summary.dead_links, c.dead) << c.name;
    EXPECT_EQ(r.summary.syntax_errors, c.syntax) << c.name;
    EXPECT_EQ(r.summary.tvl_errors, c.tvl) << c.name;
  }
}

TEST(CheckVault, FindingsAreTheGraphsAndThePages) {
  const Fixture f;
  const Report r = check_vault(f.vault(), {}, nullptr);
  ASSERT_EQ(r.dead_links.size(), 1u);
  EXPECT_EQ(r.dead_links[0], (graph::DeadLink{"A", 2, "X"}));
  ASSERT_EQ(r.orphans.size(), 1u);
  EXPECT_EQ(r.orphans[0].page, "C");
  EXPECT_EQ(r.syntax_errors[0].message, "odd list");
  EXPECT_EQ(r.tvl_diagnostics[0].level, types::DiagnosticLevel::Error);
  EXPECT_EQ(r.tvl_diagnostics[0].file, "C.md");
}

// A dead link's source is named by its file's path only where several
// files share that source's page name.
TEST(CheckVault, DeadLinksFromASharedNameNameTheirFile) {
  // Both Note files share a page name, so their dead links carry paths, while Home is unique and
  // keeps its name. The link from en/Note.md to Home resolves and drops out, leaving three. They
  // come in file order, en before de, not sorted.
  const std::vector<types::ParsedFile> files =
      graph::testing::scan({{"en/Note.md", {"Gone", "Home"}}, {"de/Note.md", {"Lost"}}, {"Home.md", {"X"}}});
  std::vector<scanner::PageEntry> pages;
  for (const auto& f : files) pages.push_back({f.page_name, f.path});
  const graph::LinkGraph graph = graph::LinkGraph::build(graph::RecordLinks(files));
  const Report r = check_vault({.files = files, .pages = pages, .graph = graph}, {}, nullptr);
  EXPECT_EQ(r.dead_links,
            (std::vector<types::DeadLink>{{"en/Note.md", 1, "Gone"}, {"de/Note.md", 1, "Lost"}, {"Home", 1, "X"}}));
}

TEST(CheckVault, CacheCountsComeFromTheTheoryCache) {
  const Fixture f;
  types::TheoryCache theory;
  types::TvlBlockCache entry;
  entry.explicit_groundings.push_back(
      {"fact_a", {"[[B]]"}, {{"[[B]]", "B.md", hash_of(7)}, {"[[B]]", "B.md", hash_of(8)}}});
  entry.explicit_groundings.push_back({"fact_b", {"[[Gone]]"}, {{"[[Gone]]", "Gone.md", hash_of(7)}}});
  // The key is the file and start line of the block that the fixture gives to C.md.
  theory.tvl_blocks.emplace("C.md:2", entry);

  const Report with = check_vault(f.vault(), {}, &theory);
  // Facts are counted, not their sources: fact_a lists two and fact_b one, yet the total is 2.
  EXPECT_EQ(with.summary.explicitly_grounded_facts, 2u);
  // B still holds leaf 7, not leaf 8; Gone.md is not scanned.
  EXPECT_EQ(with.summary.broken_groundings, 2u);
  // Pages without Merkle data never drift.
  EXPECT_TRUE(with.drift_diagnostics.empty());

  const Report without = check_vault(f.vault(), {}, nullptr);
  EXPECT_EQ(without.summary.explicitly_grounded_facts, 0u);
  EXPECT_EQ(without.summary.broken_groundings, 0u);
}

TEST(CheckVault, UnreadableTheoryCacheCountsAsNone) {
  const Fixture f;
  // Given a path, the check looks for the theory cache in that folder. A folder that does not
  // exist must give the same result as passing no cache, not an error.
  const Report r = check_vault(f.vault(), {}, std::string("/nonexistent/vault"));
  EXPECT_EQ(r.summary.explicitly_grounded_facts, 0u);
  EXPECT_TRUE(r.drift_diagnostics.empty());
}

// Only the level matters to the tests of fails; the other values are fillers.
types::Diagnostic diagnostic(types::DiagnosticLevel level) { return {level, "m", "f.md", 1, 1}; }
types::DriftDiagnostic drift(types::DriftSeverity severity) {
  types::DriftDiagnostic d;
  d.severity = severity;
  return d;
}

// Dead links and orphans carry no level and fail a run at either setting. Syntax, rule and drift
// findings are judged by their level, and drift at Info does not fail a run even when warnings do.
TEST(Fails, ErrorsFailAlwaysWarningsOnlyOnRequest) {
  using L = types::DiagnosticLevel;
  using S = types::DriftSeverity;
  struct Case {
    const char* name;
    void (*fill)(Report&);
    bool on_error, on_warning;
  };
  const Case cases[] = {
      {"nothing", [](Report&) {}, false, false},
      {"dead_link",
       [](Report& r) {
         r.dead_links.push_back({"A", 1, "X"});
       },
       true, true},
      {"orphan",
       [](Report& r) {
         r.orphans.push_back({"A", 0});
       },
       true, true},
      {"syntax_error", [](Report& r) { r.syntax_errors.push_back(diagnostic(L::Error)); }, true, true},
      {"syntax_warning", [](Report& r) { r.syntax_errors.push_back(diagnostic(L::Warning)); }, false, true},
      {"tvl_error", [](Report& r) { r.tvl_diagnostics.push_back(diagnostic(L::Error)); }, true, true},
      {"tvl_warning", [](Report& r) { r.tvl_diagnostics.push_back(diagnostic(L::Warning)); }, false, true},
      {"drift_warning", [](Report& r) { r.drift_diagnostics.push_back(drift(S::Warning)); }, false, true},
      {"drift_info", [](Report& r) { r.drift_diagnostics.push_back(drift(S::Info)); }, false, false},
  };
  for (const auto& c : cases) {
    Report r;
    c.fill(r);
    // The same report is judged at both settings, which shows that the warning setting takes in
    // errors too: syntax_error is expected to fail under each.
    EXPECT_EQ(fails(r, FailOn::Error), c.on_error) << c.name;
    EXPECT_EQ(fails(r, FailOn::Warning), c.on_warning) << c.name;
  }
}

}  // namespace
}  // namespace skav::check
