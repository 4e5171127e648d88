#include "check/rule_cache.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/check.hpp"
#include "graph/graph_fixture.hpp"
#include "reason/vault_reasoning.hpp"
#include "support/temp_dir.hpp"

namespace skav::check {
namespace {

// One page with a rule block that does not parse, in a vault folder that
// has a .skav folder for the findings.
struct RuleCacheFixture {
  testing::TempDir dir;
  std::vector<types::ParsedFile> files = graph::testing::scan({{"A.md", {}}});
  std::vector<scanner::PageEntry> pages;
  graph::LinkGraph graph;

  RuleCacheFixture() {
    files[0].tvl_blocks.push_back({"A.md", "A", 2, 4, "(given (a)) (frob)\n"});
    for (const auto& f : files) pages.push_back({f.page_name, f.path});
    graph = graph::LinkGraph::build(graph::RecordLinks(files));
    dir.write(".skav/keep", "");
  }
  Vault vault() const { return {.files = files, .pages = pages, .graph = graph}; }
  std::vector<types::Diagnostic> tvl(const Caching& caching = {}) const {
    return check_vault(vault(), {}, dir.path(), caching).tvl_diagnostics;
  }
  types::Hash32 key() const { return rule_findings_key(reason::gather_blocks(files)); }
};

const RuleFindings kPlanted{.diagnostics = {{types::DiagnosticLevel::Warning, "planted", "A.md", 9, 9}},
                            .warnings = {}};

TEST(RuleFindingsCache, StoredFindingsAreReusedWhileTheKeyMatches) {
  RuleCacheFixture f;
  const auto fresh = f.tvl({.rule_findings = false});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.dir / ".skav/check-rules.json"));  // off neither reads nor writes

  EXPECT_EQ(f.tvl(), fresh);
  ASSERT_TRUE(std::filesystem::exists(f.dir / ".skav/check-rules.json"));
  const auto stored = load_rule_findings(f.dir.path(), f.key());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->diagnostics, fresh);

  // What is stored under the key is what a run answers, so a hit does not
  // reason again; with the cache off the reasoner answers.
  save_rule_findings(f.dir.path(), f.key(), kPlanted);
  EXPECT_EQ(f.tvl(), kPlanted.diagnostics);
  EXPECT_EQ(f.tvl({.rule_findings = false}), fresh);

  // Another block text, place or page is another key.
  for (auto edit :
       {+[](types::TvlBlock& b) { b.content += " "; }, +[](types::TvlBlock& b) { ++b.start_line; },
        +[](types::TvlBlock& b) { b.source_page = "B"; }, +[](types::TvlBlock& b) { b.source_file = "B.md"; }}) {
    RuleCacheFixture g;
    edit(g.files[0].tvl_blocks[0]);
    EXPECT_NE(g.key(), f.key());
  }
  f.files[0].tvl_blocks[0].content = "(given (a))\n";
  EXPECT_TRUE(f.tvl().empty());
  EXPECT_FALSE(load_rule_findings(f.dir.path(), RuleCacheFixture().key()));
}

TEST(RuleFindingsCache, ABrokenFileIsRebuilt) {
  const char* contents[] = {
      "",
      "{\"format\": 1, \"key\": \"",
      "not json at all",
      "{\"version\": 2, \"rules\": []}",
      "{\"format\": 99, \"key\": \"00\", \"diagnostics\": [], \"warnings\": []}",
      "\xff\xfe{}",
  };
  for (const char* text : contents) {
    SCOPED_TRACE(text);
    RuleCacheFixture f;
    const auto fresh = f.tvl({.rule_findings = false});
    f.dir.write(".skav/check-rules.json", text);
    EXPECT_EQ(f.tvl(), fresh);
    EXPECT_TRUE(load_rule_findings(f.dir.path(), f.key()));
  }
  // A folder in its place is read as no cache and cannot be written over.
  RuleCacheFixture f;
  const auto fresh = f.tvl({.rule_findings = false});
  f.dir.write(".skav/check-rules.json/x", "");
  EXPECT_EQ(f.tvl(), fresh);
  EXPECT_EQ(f.tvl(), fresh);
}

TEST(RuleFindingsCache, NothingIsWrittenWithoutASkavFolder) {
  testing::TempDir dir;
  save_rule_findings(dir.path(), types::Hash32{}, kPlanted);
  EXPECT_FALSE(std::filesystem::exists(dir / ".skav"));
}

TEST(RuleFindingsCache, FindingsThatWouldNotReadBackAlikeAreNotKept) {
  testing::TempDir dir;
  dir.write(".skav/keep", "");
  const RuleFindings cases[] = {
      {.diagnostics = {{types::DiagnosticLevel::Error, "bad byte \xff here", "A.md", 1, 1}}, .warnings = {}},
      {.diagnostics = {{types::DiagnosticLevel::Error, "m", "../outside.md", 1, 1}}, .warnings = {}},
      {.diagnostics = {}, .warnings = {"Warning: \xfe"}},
  };
  for (const RuleFindings& f : cases) {
    save_rule_findings(dir.path(), types::Hash32{}, f);
    EXPECT_FALSE(load_rule_findings(dir.path(), types::Hash32{}));
  }
}

}  // namespace
}  // namespace skav::check
