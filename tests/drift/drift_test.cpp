/*
 * Checks drift detection by recording a theory cache from one parse of a small page, then running
 * the checks on an edited parse against that cache. Section drift means the prose around a rule
 * block changed while the block stayed as it was. Explicit drift means a block that a rule cites
 * as its ground has a new hash. The cache has to be built from the old text first, since the
 * checks only compare the new records with it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drift/drift.hpp"
#include "scanner/page.hpp"

namespace skav::drift {
namespace {

// Three lines long, so a second copy after one blank line starts four lines below the first.
const char* kRule = "```tvl\n(normally r1 (bird ?x) (flies ?x))\n```\n";

// The theory cache a build over `rec` would record.
types::TheoryCache build_of(const types::ParsedFile& rec) {
  types::TheoryCache cache;
  for (const auto& leaf : rec.file_merkle->tvl_leaves) {
    types::TvlBlockCache b;
    b.ast_hash = leaf.ast_hash;
    b.content_hash = leaf.content_hash;
    const auto& s = rec.file_merkle->sections[leaf.section_index];
    b.section_heading = s.heading_text;
    b.section_grounding_hash = s.grounding_hash;
    cache.tvl_blocks[types::block_key(rec.path, leaf.start_line)] = b;
  }
  return cache;
}

std::vector<types::DriftDiagnostic> sections(const types::ParsedFile& rec, const types::TheoryCache& cache) {
  return check_sections(rec.path, *rec.file_merkle, rec.merkle_leaves, cache);
}

TEST(SectionDrift, ProseEditedRulesUnchanged) {
  std::string before = std::string("# Birds\n\nBirds fly.\n\n") + kRule + "\n" + kRule;
  std::string after = std::string("# Birds\n\nMost birds fly.\n\n") + kRule + "\n" + kRule;
  auto old_rec = scanner::parse_page("b.md", before, "b");
  auto cache = build_of(old_rec);
  EXPECT_TRUE(sections(old_rec, cache).empty());
  auto d = sections(scanner::parse_page("b.md", after, "b"), cache);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].tvl_line, 5u);
  EXPECT_EQ(d[0].severity, types::DriftSeverity::Warning);
  EXPECT_EQ(d[0].drift_type, types::DriftKind(types::drift::SectionDrift{"Birds"}));
  EXPECT_EQ(d[0].message,
            "section 'Birds' changed since last theory build (grounding hash mismatch; TVL logic unchanged)");
}

TEST(SectionDrift, NothingWhenRulesChangedOrBlockMoved) {
  std::string before = std::string("Birds fly.\n\n") + kRule;
  auto cache = build_of(scanner::parse_page("b.md", before, "b"));
  // Prose and rule both change here, which is not section drift.
  std::string both = "Birds swim.\n\n```tvl\n(normally r1 (bird ?x) (swims ?x))\n```\n";
  EXPECT_TRUE(sections(scanner::parse_page("b.md", both, "b"), cache).empty());
  std::string moved = std::string("Birds swim.\n\n\n") + kRule;
  EXPECT_TRUE(sections(scanner::parse_page("b.md", moved, "b"), cache).empty());
  EXPECT_TRUE(sections(scanner::parse_page("b.md", before, "b"), types::TheoryCache{}).empty());
}

TEST(SectionDrift, HeadinglessAreaOfRulesIsInfoAndTakesCachedHeading) {
  std::string before = std::string(kRule) + "\nBirds fly.\n\n" + kRule;
  auto cache = build_of(scanner::parse_page("b.md", before, "b"));
  // The page has no heading of its own, so "Old" in the result can only come from the cache.
  for (auto& [k, v] : cache.tvl_blocks) v.section_heading = "Old";
  std::string after = std::string(kRule) + "\nBirds glide.\n\n" + kRule;
  auto d = sections(scanner::parse_page("b.md", after, "b"), cache);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].severity, types::DriftSeverity::Info);
  EXPECT_EQ(d[0].drift_type, types::DriftKind(types::drift::SectionDrift{"Old"}));
}

TEST(ExplicitDrift, TargetBlockChanged) {
  auto target_v1 = scanner::parse_page("t.md", "Fact one ^f1\n", "t");
  auto target_v2 = scanner::parse_page("t.md", "Fact one, revised ^f1\n", "t");
  auto page = scanner::parse_page("b.md", kRule, "b");
  types::TheoryCache cache = build_of(page);
  types::ExplicitGrounding g;
  g.construct = "r1";
  g.source_refs = {"[[t^f1]]", "^f1"};
  // All three targets carry the hash of the first version's leaf, but no block named gone exists
  // in either version.
  g.targets = {{"[[t^f1]]", "t.md", target_v1.merkle_leaves[0].hash},
               {"^f1", "t.md", target_v1.merkle_leaves[0].hash},
               {"[[t^gone]]", "t.md", target_v1.merkle_leaves[0].hash}};
  // The page has a single rule block, so begin() is its entry.
  cache.tvl_blocks.begin()->second.explicit_groundings = {g};
  std::vector<scanner::PageEntry> entries = {{"b", "b.md"}, {"t", "t.md"}};

  std::vector<types::ParsedFile> same = {page, target_v1};
  EXPECT_TRUE(check_explicit_groundings("b.md", *page.file_merkle, cache, same, entries).empty());

  std::vector<types::ParsedFile> changed = {page, target_v2};
  auto d = check_explicit_groundings("b.md", *page.file_merkle, cache, changed, entries);
  ASSERT_EQ(d.size(), 2u);  // the deleted target is not drift
  EXPECT_EQ(d[0].drift_type, types::DriftKind(types::drift::ExplicitDrift{"r1", "[[t^f1]]"}));
  EXPECT_EQ(d[0].severity, types::DriftSeverity::Warning);
  EXPECT_EQ(d[0].message,
            "explicit grounding '[[t^f1]]' for construct 'r1' has changed since last theory build (target leaf "
            "hash mismatch)");
  EXPECT_EQ(d[1].drift_type, types::DriftKind(types::drift::ExplicitDrift{"r1", "^f1"}));
}

}  // namespace
}  // namespace skav::drift
