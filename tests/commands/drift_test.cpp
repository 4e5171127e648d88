// `check --drift` end to end: a theory cache recorded from the pages as they
// were, the pages edited afterwards, the findings of the real binary.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "scanner/page.hpp"
#include "support/json_member.hpp"
#include "types/cache.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// A single rule in a fenced block. It is kept apart from the prose so that a test can edit the
// text around it and leave the logic byte for byte the same.
const std::string kRule = "```tvl\n(normally r1 (bird ?x) (flies ?x))\n```\n";
// The prose and the rule share the section Birds, so editing the sentence changes the section that
// the rule rests on.
const std::string kRules = "# Birds\n\nBirds fly.\n\n" + kRule;
// The ^b1 marker gives the sentence a block id, which an explicit grounding can point at.
const std::string kFacts = "# Facts\n\nTweety is a bird. ^b1\n";

// Parses text in memory without a file in the vault. The page name is the path without its last
// three characters, so "rules.md" becomes "rules"; paths must end in ".md".
types::ParsedFile parsed(const std::string& path, const std::string& text) {
  return scanner::parse_page(path, text, path.substr(0, path.size() - 3));
}

// The theory cache a build over `pages` records; the rule blocks of
// rules.md are grounded explicitly on ^b1 of facts.md when `grounded`.
void record_theory(const Vault& v, const std::map<std::string, std::string>& pages, bool grounded) {
  // The map iterates in path order, so the files come out sorted by name whatever order the caller
  // wrote them in.
  std::vector<types::ParsedFile> files;
  for (const auto& [path, text] : pages) files.push_back(parsed(path, text));
  std::map<std::string, std::vector<types::ExplicitGrounding>> groundings;
  // The fixed indexes rely on that order: facts.md is 0 and rules.md is 1. A grounded call must
  // pass both pages, as at() throws when one is absent.
  if (grounded) {
    const types::ParsedFile& facts = files.at(0);
    const types::ParsedFile& rules = files.at(1);
    types::ExplicitGrounding g;
    g.construct = "flies";
    g.source_refs = {"^b1"};
    // The target stores the hash of the ^b1 leaf as it was at build time; a later check compares
    // the page's current leaf with it.
    for (const auto& leaf : facts.merkle_leaves)
      if (leaf.block_id == "b1") g.targets.push_back({"^b1", "facts.md", leaf.hash});
    // Groundings are keyed by page and start line of the rule block, so the key must come from the
    // same parse that goes into the cache.
    for (const auto& block : rules.tvl_blocks) groundings[types::block_key("rules.md", block.start_line)] = {g};
  }
  auto cache = types::TheoryCache::from_scan(files, groundings, {});
  // ASSERT_TRUE needs a void function and leaves just this helper; the calling test would go on
  // without a cache.
  ASSERT_TRUE(types::TheoryCache::save(v.root(), cache));
}

// One finding as "line|kind|what|severity|message".
std::vector<std::string> drift_of(const Run& r) {
  std::vector<std::string> out;
  auto doc = json::from_text<json::Value>(r.out);
  // EXPECT is used because ASSERT cannot return from a function with a result. Unreadable output
  // is reported and gives an empty list.
  EXPECT_TRUE(doc) << r.out << r.err;
  if (!doc) return out;
  for (const auto& d : member(*doc, "drift_diagnostics").as_array()) {
    const json::Value& kind = member(d, "drift_type");
    const std::string type = member(kind, "type").as_string();
    // A section drift is identified by its heading, an explicit one by its construct and the
    // reference it names, for example "flies ^b1".
    const std::string what = type == "SectionDrift"
                                 ? member(kind, "section_heading").as_string()
                                 : member(kind, "construct").as_string() + " " + member(kind, "source_ref").as_string();
    // The location is the page and the line of the rule block, not the line of the edited text.
    out.push_back(member(d, "file").as_string() + ":" + std::to_string(member(d, "tvl_line").as_u64()) + "|" + type +
                  "|" + what + "|" + member(d, "severity").as_string() + "|" + member(d, "message").as_string());
  }
  return out;
}

TEST(CheckDrift, FindingsAfterEditsSinceTheTheoryBuild) {
  // Taken from the parser instead of written as a number. It also holds for the edited pages,
  // since each edit to rules.md keeps the number of lines above the block.
  const std::string line = std::to_string(parsed("rules.md", kRules).tvl_blocks.at(0).start_line);
  const std::string section = "rules.md:" + line +
                              "|SectionDrift|Birds|Warning|section 'Birds' changed since last "
                              "theory build (grounding hash mismatch; TVL logic unchanged)";
  const std::string explicit_drift = "rules.md:" + line +
                                     "|ExplicitDrift|flies ^b1|Warning|explicit grounding '^b1' for construct "
                                     "'flies' has changed since last theory build (target leaf hash mismatch)";
  struct Case {
    std::string name;
    std::string rules, facts;  // the pages after the build
    bool grounded;
    std::vector<std::string> drift;
  };
  // Section drift needs changed prose around unchanged rules, so editing both gives nothing.
  // Explicit drift needs a target that still exists with another hash, so removing ^b1 gives
  // nothing either.
  const std::vector<Case> cases = {
      {"nothing edited", kRules, kFacts, true, {}},
      {"prose edited", "# Birds\n\nMost birds fly.\n\n" + kRule, kFacts, false, {section}},
      {"prose and rules edited",
       "# Birds\n\nMost birds sing.\n\n```tvl\n(normally r1 (bird ?x) (sings ?x))\n```\n",
       kFacts,
       false,
       {}},
      {"grounding target edited", kRules, "# Facts\n\nTweety is a penguin. ^b1\n", true, {explicit_drift}},
      // Section drift comes before explicit drift of the same page.
      {"both",
       "# Birds\n\nMost birds fly.\n\n" + kRule,
       "# Facts\n\nTweety is a penguin. ^b1\n",
       true,
       {section, explicit_drift}},
      {"grounding target gone", kRules, "# Facts\n\nTweety is a bird.\n", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    // The cache is built from the old texts in memory; the vault then receives just the edited
    // pages.
    record_theory(v, {{"facts.md", kFacts}, {"rules.md", kRules}}, c.grounded);
    v.write("rules.md", c.rules);
    v.write("facts.md", c.facts);
    // Run is written with its namespace because inside a TEST body the plain name finds the
    // private member function Run of the googletest base class.
    const skav::testing::Run r = v.json({"check", "--drift"});
    // Drift findings are warnings and do not change the exit status by default.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(drift_of(r), c.drift);
  }
}

TEST(CheckDrift, WarningsFailOnlyUnderFailOnWarningAndShowInTheTable) {
  Vault v;
  // Just one page is recorded, so grounded has to be false here.
  record_theory(v, {{"rules.md", kRules}}, false);
  v.write("rules.md", "# Birds\n\nMost birds fly.\n\n" + kRule);

  const skav::testing::Run json_run = v.json({"check", "--drift"});
  EXPECT_EQ(json_run.status, 0);
  auto doc = json::from_text<json::Value>(json_run.out);
  ASSERT_TRUE(doc);
  // One counter is for findings and the other for rule blocks with findings; a single finding in a
  // single block makes both 1.
  EXPECT_EQ(member(member(*doc, "summary"), "drift_warnings").as_u64(), 1u);
  EXPECT_EQ(member(member(*doc, "summary"), "drifted_blocks_warning").as_u64(), 1u);

  // The same finding turns into a failure once warnings are included in `--fail-on`.
  EXPECT_EQ(v.json({"check", "--drift", "--fail-on", "warning"}).status, 1);

  const skav::testing::Run table = v.table({"check", "--drift"});
  EXPECT_NE(table.out.find("section 'Birds' changed since last theory build"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("No issues found."), std::string::npos);
}

TEST(CheckDrift, NoTheoryCacheMeansNoDrift) {
  Vault v;
  // The page has a rule but no build was ever recorded, so there is nothing to compare it with,
  // and that is not an error.
  v.write("rules.md", kRules);
  const skav::testing::Run r = v.json({"check", "--drift"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(drift_of(r).empty());
  // The closing line appears although nothing links to this page: a run with `--drift` does not
  // report it as an orphan.
  EXPECT_NE(v.table({"check", "--drift"}).out.find("No issues found."), std::string::npos);
}

}  // namespace
}  // namespace skav::testing
