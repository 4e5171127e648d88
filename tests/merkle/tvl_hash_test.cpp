/*
 * Checks the two hashes given to a block of rule text, and the canonical text of what it parses
 * to. The content hash follows the wording after indentation, line ends and whole-line ;; comments
 * are evened out; the AST hash follows the parsed statements, whatever their order in the source.
 * A table of edits records which hash each one moves, and the remaining tests cover broken, empty
 * and Unicode-spaced input.
 */
#include <gtest/gtest.h>

#include "merkle/blake3.hpp"
#include "merkle/tvl_hash.hpp"

namespace skav::merkle {
namespace {

TEST(TvlHash, CanonicalTextOfFactsRulesAndPairs) {
  EXPECT_EQ(canonical_tvl_text("(normally r1 (bird ?x) (flies ?x))"), "r:defeasible:r1:bird(?x):flies(?x)\n");
  EXPECT_EQ(canonical_tvl_text("(normally r1 (bird ?x) (flies ?x))\n(given (bird tweety))"),
            "f:bird(tweety)\nr:defeasible:r1:bird(?x):flies(?x)\n");
  // The output order does not follow the source: r1 comes before s2 though s2 is written first. A
  // repeated preference keeps both of its lines.
  EXPECT_EQ(canonical_tvl_text("(always s2 (a) (b))\n(normally r1 (a) (c))\n(prefer s2 r1)\n(prefer s2 r1)"),
            "r:defeasible:r1:a:c\nr:strict:s2:a:b\ns:s2>r1\ns:s2>r1\n");
  EXPECT_FALSE(canonical_tvl_text("(normally r1 (bird ?x)"));
}

struct Pair {
  const char* name;
  const char* a;
  const char* b;
  // False demands that the hashes differ, so a hash that ignores too much fails as well.
  bool same_content;
  bool same_ast;
};

TEST(TvlHash, WhatEachHashNotices) {
  const char* base = "(normally r1 (bird ?x) (flies ?x))\n(normally r2 (fish ?x) (swims ?x))\n";
  std::vector<Pair> cases = {
      {"re-indented", base, "  (normally r1\n     (bird ?x) (flies ?x))\n\t(normally r2 (fish ?x) (swims ?x))", true,
       true},
      {";; line added", base,
       ";; a comment\n(normally r1 (bird ?x) (flies ?x))\n  ;; more\n(normally r2 (fish ?x) (swims ?x))\n", true, true},
      {"trailing ;; comment", base, "(normally r1 (bird ?x) (flies ?x)) ;; note\n(normally r2 (fish ?x) (swims ?x))\n",
       false, true},
      {"single ; line", base, "; note\n(normally r1 (bird ?x) (flies ?x))\n(normally r2 (fish ?x) (swims ?x))\n", false,
       true},
      {"swapped rules", base, "(normally r2 (fish ?x) (swims ?x))\n(normally r1 (bird ?x) (flies ?x))\n", false, true},
      {"renamed variable", base, "(normally r1 (bird ?y) (flies ?y))\n(normally r2 (fish ?x) (swims ?x))\n", false,
       false},
      {"renamed label", base, "(normally r9 (bird ?x) (flies ?x))\n(normally r2 (fish ?x) (swims ?x))\n", false, false},
      {"CRLF lines", base, "(normally r1 (bird ?x) (flies ?x))\r\n(normally r2 (fish ?x) (swims ?x))\r\n", true, true},
  };
  for (const Pair& c : cases) {
    auto a = hash_tvl_block(c.a), b = hash_tvl_block(c.b);
    EXPECT_EQ(a.content_hash == b.content_hash, c.same_content) << c.name;
    EXPECT_EQ(a.ast_hash == b.ast_hash, c.same_ast) << c.name;
  }
}

TEST(TvlHash, SyntaxErrorAndEmptyBlocks) {
  auto bad = hash_tvl_block("(normally r1 (bird ?x)");
  EXPECT_TRUE(bad.ast_hash.is_zero());
  // Text that does not parse still has a content hash; this one is already in normalised form, so
  // hashing it raw gives the same value.
  EXPECT_EQ(bad.content_hash, blake3("(normally r1 (bird ?x)"));
  // A block without statements is valid, so its AST hash is that of no input and not the zero of a
  // syntax error.
  for (const char* empty : {"", "  \n", ";; only a comment\n"}) {
    auto h = hash_tvl_block(empty);
    EXPECT_EQ(h.content_hash, blake3("")) << empty;
    EXPECT_EQ(h.ast_hash, blake3("")) << empty;
  }
}

TEST(TvlHash, NormalisedTextUsesUnicodeWhiteSpace) {
  EXPECT_EQ(normalise_tvl_text("  (a\u00a0\u2003b)\n\n;; c\n (d)  "), "(a b) (d)");
}

}  // namespace
}  // namespace skav::merkle
