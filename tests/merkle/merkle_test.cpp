/*
 * Checks the hashing and section building by reaching each expected value a second way: through
 * the `b3sum` command, fixed digests, or bytes joined by hand and hashed in one call. Small
 * builders make leaves directly, so the section tests choose their own line numbers and order. The
 * section tests then compare grounding hashes with a fold over the leaves expected to count as
 * prose. The comparison with `b3sum` needs that command on the PATH.
 */
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "merkle/blake3.hpp"
#include "merkle/merkle.hpp"

namespace skav::merkle {
namespace {

using types::Hash32;
using types::MerkleLeaf;

// The digest `b3sum` prints for the bytes.
std::string b3sum(const std::string& data) {
  // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/skav-b3-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before `b3sum` reads it.
  std::ofstream(path, std::ios::binary) << data;
  std::string cmd = std::string("b3sum --no-names ") + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  // A digest is 64 hex digits, so taking 64 characters drops the newline. If the command prints
  // nothing, the result is empty and the caller's comparison fails.
  std::string out = p && std::fgets(buf, sizeof buf, p) ? std::string(buf, 64) : std::string();
  if (p) ::pclose(p);
  ::unlink(path);
  return out;
}

// The period 251 is prime, so the pattern does not line up with 64-byte blocks or 1024-byte
// chunks: the second chunk starts with 1024 % 251 = 20, not 0. Chunks hashed in the wrong order
// would therefore show.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(Blake3, MatchesB3sumAcrossChunkAndVectorBoundaries) {
  // Lengths fall on and beside the 64-byte block and 1024-byte chunk edges; 8193 is eight chunks
  // plus one byte.
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 8193u, 65537u, 1u << 20}) {
    std::string data = pattern(n);
    EXPECT_EQ(blake3(data).to_hex(), b3sum(data)) << n << " bytes";
  }
}

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(blake3("").to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3("abc").to_hex(), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::string data = pattern(10000);
  // Split 0 makes the first update empty, and 9999 leaves one byte for the second.
  for (std::size_t split : {0u, 1u, 64u, 1000u, 1024u, 9999u}) {
    Hasher h;
    h.update(std::string_view(data).substr(0, split)).update(std::string_view(data).substr(split));
    EXPECT_EQ(h.finalize(), blake3(data)) << split;
  }
}

// The line number does not enter the hash, which takes only the kind and the input.
MerkleLeaf leaf(types::LeafType kind, std::string_view input, std::uint32_t line = 1) {
  MerkleLeaf l;
  l.node_type = kind;
  l.start_line = l.end_line = line;
  l.hash = hash_leaf(kind, input);
  return l;
}

// The level goes into the hashed input as a digit: level 2 with text "A" hashes "2A".
MerkleLeaf heading(std::uint8_t level, std::string_view text, std::uint32_t line) {
  return leaf(types::leaf::Heading{level}, std::to_string(level) + std::string(text), line);
}

MerkleLeaf para(std::string_view text, std::uint32_t line = 1) { return leaf(types::leaf::Paragraph{}, text, line); }

// The added "!" keeps the two halves of the pair different, and both change with the text.
MerkleLeaf rule(std::string_view text, std::uint32_t line) {
  MerkleLeaf l;
  l.node_type = types::leaf::TvlBlock{};
  l.start_line = l.end_line = line;
  l.tvl_hashes = types::TvlLeafHash{blake3(text), blake3(std::string(text) + "!")};
  l.hash = hash_pair(*l.tvl_hashes);
  return l;
}

TEST(LeafHash, KindByteThenInput) {
  struct Case {
    types::LeafType kind;
    std::string input;
    std::string bytes;
  };
  // The kind byte is a separate string because a hex escape takes every hex digit after it:
  // "\x07ab" in one literal would not be the byte 7 followed by "ab".
  std::vector<Case> cases = {
      {types::leaf::Heading{2}, "2Intro", std::string("\x01") + "2Intro"},
      {types::leaf::Paragraph{}, "text", std::string("\x02") + "text"},
      {types::leaf::CodeBlock{"rs"}, "rs\nfn x", std::string("\x03") + "rs\nfn x"},
      {types::leaf::List{true}, "1x", std::string("\x05") + "1x"},
      {types::leaf::BlockQuote{}, "q", std::string("\x06") + "q"},
      {types::leaf::Table{}, "ab", std::string("\x07") + "ab"},
      {types::leaf::Frontmatter{}, "a: 1\n", std::string("\x08") + "a: 1\n"},
      {types::leaf::ThematicBreak{}, "---", std::string("\x09") + "---"},
      {types::leaf::HtmlBlock{}, "<div>\n", std::string("\x0a") + "<div>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_leaf(c.kind, c.input), blake3(c.bytes)) << c.kind.name();
}

TEST(LeafHash, PairAndRoot) {
  types::TvlLeafHash pair{blake3("a"), blake3("b")};
  // The order matters: content hash first, then AST hash, 64 raw bytes with no kind byte.
  std::string joined(reinterpret_cast<const char*>(pair.content_hash.bytes.data()), 32);
  joined.append(reinterpret_cast<const char*>(pair.ast_hash.bytes.data()), 32);
  EXPECT_EQ(hash_pair(pair), blake3(joined));

  // An empty list gives the zero hash, not the digest of empty input.
  EXPECT_TRUE(hash_leaf_list({}).is_zero());
  std::vector<MerkleLeaf> leaves = {para("a"), rule("x", 2)};
  std::string all;
  for (const auto& l : leaves) all.append(reinterpret_cast<const char*>(l.hash.bytes.data()), 32);
  EXPECT_EQ(hash_leaf_list(leaves), blake3(all));
}

// The caller leaves out the rules. An empty list gives the digest of no bytes here, so this cannot
// stand in for the zero hash of a section without prose.
Hash32 fold(const std::vector<MerkleLeaf>& ls) {
  Hasher h;
  for (const auto& l : ls) h.update(l.hash);
  return h.finalize();
}

TEST(Sections, RuleBeforeAnyHeadingCoversProseUpToFirstHeading) {
  std::vector<MerkleLeaf> ls = {para("above", 1), rule("r", 3), para("below", 6), heading(1, "H", 8), para("x", 9)};
  auto secs = build_sections(ls);
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(secs[0].heading_line, 0u);
  EXPECT_EQ(secs[0].heading_level, 0u);
  // The range is half-open and counts rules only: the one rule is number 0, though it sits at
  // index 1 of the leaves.
  EXPECT_EQ(secs[0].leaf_range, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(secs[0].grounding_hash, fold({ls[0], ls[2]}));
}

TEST(Sections, ConsecutiveRulesShareASubheadingSplits) {
  // A owns r1 and r2, B owns r3, and C has no rule and so yields no section: two sections from
  // three headings.
  std::vector<MerkleLeaf> ls = {heading(2, "A", 1), rule("r1", 2),  rule("r2", 5),
                                heading(3, "B", 9), rule("r3", 10), heading(2, "C", 14)};
  auto secs = build_sections(ls);
  ASSERT_EQ(secs.size(), 2u);
  EXPECT_EQ(secs[0].leaf_range, (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
  EXPECT_EQ(secs[0].heading_line, 1u);
  EXPECT_EQ(secs[0].heading_level, 2u);
  // The level-2 section holds its level-3 subsection.
  EXPECT_EQ(secs[0].grounding_hash, fold({ls[0], ls[3]}));
  // Rule numbering runs on across sections, so r3 is number 2.
  EXPECT_EQ(secs[1].leaf_range, (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
  EXPECT_EQ(secs[1].heading_line, 9u);
  // Only a heading and rules: the heading alone is the prose.
  EXPECT_EQ(secs[1].grounding_hash, fold({ls[3]}));
}

TEST(Sections, OnlyRulesWithoutHeadingHashToZero) {
  std::vector<MerkleLeaf> ls = {rule("r1", 1), rule("r2", 5)};
  auto secs = build_sections(ls);
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_TRUE(secs[0].grounding_hash.is_zero());
  EXPECT_TRUE(build_sections({para("p")}).empty());
}

TEST(Sections, RuleEditsLeaveGroundingParagraphEditsChangeIt) {
  std::vector<MerkleLeaf> a = {heading(1, "H", 1), para("p", 2), rule("r", 3)};
  std::vector<MerkleLeaf> b = a, c = a;
  b[2] = rule("changed", 3);
  c[1] = para("edited", 2);
  EXPECT_EQ(build_sections(a)[0].grounding_hash, build_sections(b)[0].grounding_hash);
  EXPECT_NE(build_sections(a)[0].grounding_hash, build_sections(c)[0].grounding_hash);
}

TEST(SectionsDeathTest, IndexPastEndStops) {
  std::vector<MerkleLeaf> ls = {para("p")};
  // The bound is the number of leaves, here one paragraph and no rules. The parentheses are
  // escaped because the message is matched as a regex.
  EXPECT_DEATH(section_of(ls, 5), "tvl_leaf_idx 5 out of bounds \\(len 1\\)");
}

TEST(VaultRoot, SortedPathsWithLengthPrefixedPaths) {
  EXPECT_TRUE(vault_root_hash({}).is_zero());
  Hash32 r1 = blake3("one"), r2 = blake3("two");
  Hash32 a = vault_root_hash({{"b.md", r2}, {"a.md", r1}});
  EXPECT_EQ(a, vault_root_hash({{"a.md", r1}, {"b.md", r2}}));
  // A rename with the same contents changes the root.
  EXPECT_NE(a, vault_root_hash({{"a.md", r1}, {"c.md", r2}}));
  // Backslashes read as slashes.
  EXPECT_EQ(vault_root_hash({{"d\\a.md", r1}}), vault_root_hash({{"d/a.md", r1}}));
  // Hand-computed: 8-byte little-endian length, path, root.
  std::string bytes("\x04\0\0\0\0\0\0\0a.md", 12);
  // The explicit size 12 (8 length bytes plus 4 for "a.md") keeps the string from ending at its
  // first zero byte.
  bytes.append(reinterpret_cast<const char*>(r1.bytes.data()), 32);
  EXPECT_EQ(vault_root_hash({{"a.md", r1}}), blake3(bytes));
}

}  // namespace
}  // namespace skav::merkle
