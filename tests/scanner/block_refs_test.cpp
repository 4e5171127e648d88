/*
 * Checks the ways a reference can point at a block: by hash prefix, by page and block id, and as a
 * source named in a grounding. Pages are parsed in memory, and the parsed files feed both the hash
 * index and the resolver, which also needs the list of page names and paths. The grounding check
 * joins these parts and turns references that lead nowhere into diagnostics.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include "scanner/block_refs.hpp"
#include "scanner/page.hpp"

namespace skav::scanner {
namespace {

// Keeps files and entries in step: each add appends one item to both, under the same path and
// name.
struct RefVault {
  std::vector<types::ParsedFile> files;
  std::vector<scanner::PageEntry> entries;
  void add(std::string path, std::string name, std::string_view text) {
    files.push_back(scanner::parse_page(path, text, name));
    entries.push_back({name, path});
  }
};

TEST(HashIndex, PrefixLookups) {
  RefVault v;
  v.add("a.md", "a", "Same text\n\nOther ^o1\n");
  v.add("b.md", "b", "Same text\n");
  // Three leaves give two hashes here, as the paragraph in b.md repeats the first one in a.md.
  HashIndex index = index_leaves_by_hash(v.files);
  std::string same = v.files[0].merkle_leaves[0].hash.to_hex();
  // Hashes are written in lower case, so an upper-case prefix is found only if the lookup ignores
  // case.
  auto upper = same.substr(0, 10);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto found = lookup_hash_prefix(upper, index);
  ASSERT_TRUE(std::holds_alternative<lookup::Found>(found));
  EXPECT_EQ(std::get<lookup::Found>(found).hash, same);
  EXPECT_EQ(std::get<lookup::Found>(found).locations.size(), 2u);
  EXPECT_EQ(std::get<lookup::Found>(found).locations[1].file, "b.md");
  EXPECT_TRUE(std::holds_alternative<lookup::NotFound>(lookup_hash_prefix("zz", index)));
  auto amb = lookup_hash_prefix("", index);
  ASSERT_TRUE(std::holds_alternative<lookup::Ambiguous>(amb));
  EXPECT_EQ(std::get<lookup::Ambiguous>(amb).hashes.size(), 2u);
  EXPECT_TRUE(
      std::is_sorted(std::get<lookup::Ambiguous>(amb).hashes.begin(), std::get<lookup::Ambiguous>(amb).hashes.end()));
}

TEST(BlockRefs, ResolveAndCheckGroundingReferences) {
  RefVault v;
  v.add("notes/a.md", "a", "Para ^p1\n\n```tvl\n(given (x))\n```\n");
  v.add("b.md", "b", "B text\n");
  EXPECT_TRUE(std::holds_alternative<block_ref::Found>(resolve_block_ref(v.files, v.entries, "a", "p1")));
  EXPECT_TRUE(std::holds_alternative<block_ref::PageNotFound>(resolve_block_ref(v.files, v.entries, "zz", "p1")));
  // Block ids are case-sensitive, unlike hash prefixes: the page has p1 but not P1.
  auto nf = resolve_block_ref(v.files, v.entries, "a", "P1");
  ASSERT_TRUE(std::holds_alternative<block_ref::BlockNotFound>(nf));
  EXPECT_EQ(std::get<block_ref::BlockNotFound>(nf).path, "notes/a.md");

  // Of a name two files share, a path finds the block in the file it names.
  RefVault shared;
  shared.add("x/Note.md", "Note", "X text ^p1\n");
  shared.add("y/Note.md", "Note", "Y text ^p2\n");
  EXPECT_TRUE(
      std::holds_alternative<block_ref::Found>(resolve_block_ref(shared.files, shared.entries, "y/Note", "p2")));
  // The id p1 exists in x/Note.md, yet a path must not fall back to another file of the same name.
  auto other = resolve_block_ref(shared.files, shared.entries, "y/Note", "p1");
  ASSERT_TRUE(std::holds_alternative<block_ref::BlockNotFound>(other));
  EXPECT_EQ(std::get<block_ref::BlockNotFound>(other).path, "y/Note.md");

  HashIndex index = index_leaves_by_hash(v.files);
  std::string b_hash = v.files[1].merkle_leaves[0].hash.to_hex();
  types::ExplicitGrounding g;
  g.construct = "x";
  // The first four entries resolve, with ^p1 looked up in the file that holds the grounding. The
  // next five each give one message, in this order. The last two give none: abc1234 has only seven
  // digits and the other is not hexadecimal, so neither is reported as a missing hash.
  g.source_refs = {"[[a^p1]]", "[[b]]", "^p1",        b_hash.substr(0, 8), "[[zz^p1]]",     "[[a^]]",
                   "[[nope]]", "^none", "0000000000", "abc1234",           "not-hex-at-all"};
  // The groundings are set by hand on the parsed leaf, so the test does not depend on how the
  // fenced block's content is read.
  v.files[0].file_merkle->tvl_leaves[0].explicit_groundings = {g};
  auto d = check_grounding_refs(v.files, v.entries, index);
  std::vector<std::string> msgs;
  for (const auto& x : d) {
    EXPECT_EQ(x.line, 3u);
    EXPECT_EQ(x.column, 0u);
    EXPECT_EQ(x.file, "notes/a.md");
    msgs.push_back(x.message);
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "page zz not found", "block-id not found in a", "page nope not found",
                      "source references ^none which does not exist in this file",
                      "content hash 0000000000 not found \u2014 source content may have been modified or removed"}));
}

TEST(BlockRefs, SamePathAcrossSeparators) {
  EXPECT_TRUE(same_path("a\\b.md", "a/b.md"));
  EXPECT_TRUE(same_path("a//b.md", "a/b.md"));
  EXPECT_FALSE(same_path("a/b.md", "a/c.md"));
}

}  // namespace
}  // namespace skav::scanner
