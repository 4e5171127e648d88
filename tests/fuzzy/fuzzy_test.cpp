/*
 * Pins how names turn into 64-bit signatures and how candidates are ranked by the number of bits
 * in which they differ from a query. The ranking tests rest on what the signature tests establish:
 * names equal apart from case and separators share a signature and so stand at distance 0.
 * closest_names is then held to the results of rank_matches over the same names. The last tests
 * cover suggestions by substring, which use no signatures, and the message that carries
 * suggestions.
 */
#include "base/fuzzy/fuzzy.hpp"

#include <bit>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skav::fuzzy {
namespace {

// The exact value is pinned, so a change to the hashing or to the choice of features shows here
// even if the tests that only compare signatures still pass.
TEST(TextSignature, ThreeLetterWordSetsWordAndRunBits) { EXPECT_EQ(text_signature("abc"), 0x0040002000011000ULL); }

TEST(TextSignature, EmptyAndPunctuationGiveZero) {
  EXPECT_EQ(text_signature(""), 0u);
  EXPECT_EQ(text_signature("!?.,;  --__"), 0u);
}

TEST(TextSignature, CaseSeparatorsAndPunctuationDoNotMatter) {
  const auto s = text_signature("My-Page");
  // Rules out the trivial pass in which every spelling signs to zero.
  EXPECT_NE(s, 0u);
  EXPECT_EQ(text_signature("my page"), s);
  EXPECT_EQ(text_signature("My_Page!"), s);
  EXPECT_EQ(text_signature("  MY\tPAGE  "), s);
}

TEST(TextSignature, WordOrderDoesNotMatter) {
  // Holds only while no feature spans two words; a run taken across a space would differ between
  // the two orders.
  EXPECT_EQ(text_signature("alpha beta gamma"), text_signature("gamma alpha beta"));
}

TEST(TextSignature, UnicodeLettersAreLowerCased) {
  EXPECT_EQ(text_signature("ÉCOLE Ärger"), text_signature("école ärger"));
  // U+00A0 and U+3000 are white space; "·" is dropped.
  EXPECT_EQ(text_signature("a\u00a0b\u3000c"), text_signature("a b c"));
  EXPECT_EQ(text_signature("ab·cd"), text_signature("abcd"));
}

TEST(TextSignature, TwoMultiByteCharactersCarryThePrefixFeature) {
  // "éé" is four bytes but two characters: the prefix feature applies (by
  // bytes) and there is no three-character run, so it has more bits than
  // the word feature alone gives a two-byte word.
  const int bits = std::popcount(text_signature("éé"));
  EXPECT_GE(bits, 1);
  EXPECT_LE(bits, 5);
  EXPECT_NE(text_signature("éé"), text_signature("é"));
}

// The first two names sign alike, so a "project plan" query has two exact matches. Names are
// unique here, which lets a test find a candidate again by its name.
std::vector<FuzzyCandidate> candidates() {
  return collect_name_signatures({{"Project Plan", "work/Project Plan.md"},
                                  {"project-plan", "project-plan.md"},
                                  {"Gardening", "Gardening.md"},
                                  {"Plan", "Plan.md"}});
}

TEST(RankMatches, ExactSignaturesFirstTiesInInputOrder) {
  // Two 64-bit signatures differ in at most 64 bits, so this threshold cuts nothing.
  const auto m = rank_matches(candidates(), "PROJECT plan", 64, 10);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], (FuzzyMatch{"Project Plan", "work/Project Plan.md", 0}));
  EXPECT_EQ(m[1], (FuzzyMatch{"project-plan", "project-plan.md", 0}));
  EXPECT_LE(m[2].distance, m[3].distance);
}

TEST(RankMatches, ThresholdAndLimitCut) {
  struct Case {
    std::uint32_t max;
    std::size_t limit;
    std::size_t expected;
  };
  // At threshold 0 only the two exact matches qualify, and a limit of 1 keeps one of them. At 64
  // all four qualify, so the limit alone decides and 0 gives an empty result.
  for (const Case c : {Case{0, 10, 2}, Case{0, 1, 1}, Case{64, 0, 0}, Case{64, 3, 3}}) {
    EXPECT_EQ(rank_matches(candidates(), "project plan", c.max, c.limit).size(), c.expected) << c.max << " " << c.limit;
  }
}

TEST(RankMatches, PunctuationQueryDistanceIsPageBitCount) {
  const auto cs = candidates();
  const auto m = rank_matches(cs, "!!!", 64, 10);
  ASSERT_EQ(m.size(), cs.size());
  for (const auto& match : m) {
    for (const auto& c : cs)
      if (c.name == match.name) {
        // The query signs to zero, so each bit set in the candidate's signature counts as a
        // difference.
        EXPECT_EQ(match.distance, std::popcount(c.signature));
      }
  }
}

TEST(RankMatches, EmptyCandidateList) { EXPECT_TRUE(rank_matches({}, "x", 64, 10).empty()); }

TEST(PageCandidates, SignNamesInRecordOrder) {
  struct Page {
    std::string page_name;
    std::string path;
  };
  const std::vector<Page> pages{{"Beta", "b/Beta.md"}, {"Alpha", "Alpha.md"}};
  const auto cs = page_candidates(pages);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].name, "Beta");
  EXPECT_EQ(cs[0].path, "b/Beta.md");
  EXPECT_EQ(cs[0].signature, text_signature("Beta"));
  EXPECT_EQ(cs[1].name, "Alpha");
}

TEST(ClosestNames, RanksBareNamesLikeRankMatches) {
  const std::vector<std::string> names{"project plan", "gardening", "Project-Plan", "plan"};
  std::vector<std::pair<std::string, std::string>> pairs;
  // Only names are compared below, so the paths can stay empty.
  for (const auto& n : names) pairs.emplace_back(n, "");
  const auto cs = collect_name_signatures(pairs);
  for (std::uint32_t max : {0u, 8u, 16u, 64u}) {
    for (std::size_t limit : {0u, 1u, 5u}) {
      std::vector<std::string> expected;
      for (const auto& m : rank_matches(cs, "Project plans", max, limit)) expected.push_back(m.name);
      EXPECT_EQ(closest_names("Project plans", names, max, limit), expected) << max << " " << limit;
    }
  }
  // Both spellings tie at distance 0 and keep their input order; sorting by bytes would put the
  // capital "P" first.
  EXPECT_EQ(closest_names("PROJECT PLAN", names, 0, 5), (std::vector<std::string>{"project plan", "Project-Plan"}));
}

TEST(OverlappingNames, EitherSideMayHoldTheOtherLetterCaseAside) {
  // The set iterates in byte order, capitals before small letters and "Ü" last, and the expected
  // lists follow it. The limit keeps the first hits in that order, so "FOO" with 2 ends at "Fo".
  const std::set<std::string> names{"Food", "foobar", "Buffoon", "Bar", "Fo", "Ünïcode"};
  struct Case {
    std::string query;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"foo", 5, {"Buffoon", "Fo", "Food", "foobar"}},  // "fo" is held in "foo"
      {"FOO", 2, {"Buffoon", "Fo"}},
      {"ÜNÏ", 5, {"Ünïcode"}},
      {"zzz", 5, {}},
      {"", 3, {"Bar", "Buffoon", "Fo"}},  // every name holds the empty text
  };
  for (const auto& c : cases) EXPECT_EQ(overlapping_names(c.query, names, c.limit), c.expected) << c.query;
}

TEST(PageNotFoundText, SuggestionsOnlyWhenThereAreAny) {
  EXPECT_EQ(page_not_found_text("x", {}), "Page not found: 'x'");
  EXPECT_EQ(page_not_found_text("x", {"xa", "xb"}), "Page not found: 'x'. Did you mean: xa, xb");
}

}  // namespace
}  // namespace skav::fuzzy
