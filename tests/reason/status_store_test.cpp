// The stored reasoning status: what it keeps, and what it refuses to read.
#include "reason/status_store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skav::reason {
namespace {

// Checks that a reasoning status survives encoding and decoding, that decoding gives nothing for
// another key or for altered bytes, and that the digest of the rule blocks changes with the
// blocks. sample_status and sample_key supply a filled status and its key; the tests decode with
// the same key or with one changed in a single field. The last test is about filter_conclusions,
// which must give the same result whether it copies its input or takes it.
ReasoningStatus sample_status() {
  ReasoningStatus s;
  s.theory = {2, 3, 1, 1, 2};
  s.summary = {1, 2, 3, 4, 10, 1, 1, 1};
  s.parse_errors = 1;
  s.diagnostics = {{types::DiagnosticLevel::Error, "TVL parse error: line 2", "b/Broken.md", 12, 0},
                   {types::DiagnosticLevel::Warning, "Superiority references undefined rule label 'r9'", "", 0, 0}};
  auto conclusion = [](std::string literal, ConclusionType t, std::vector<ProofSource> sources) {
    return SourcedConclusion{std::move(literal), t, std::move(sources)};
  };
  // The entries cover the shapes a source can take: no sources at all, a missing label beside an
  // empty one, and names outside ASCII. A missing label and "" are different values and must come
  // back different.
  s.conclusions = {
      conclusion("bird", ConclusionType::DefinitelyProvable, {{"Birds", "Birds.md", 5, std::nullopt, "fact"}}),
      conclusion("~flies", ConclusionType::DefinitelyNotProvable, {}),
      conclusion("flies", ConclusionType::DefeasiblyProvable,
                 {{"Birds", "Birds.md", 7, "r1", "defeasible_rule"},
                  {"Birds", "Birds.md", 5, std::nullopt, "fact"},
                  {"Über Vögel", "ü/Über Vögel.md", 3, "", "unknown"}}),
      conclusion("(quaker nixon)", ConclusionType::DefeasiblyNotProvable,
                 {{"Nixon", "Nixon.md", 1, "d1", "defeater"}, {"Nixon", "Nixon.md", 2, "s1", "strict_rule"}}),
      // A contribution text the store has no code for is kept as text.
      conclusion("odd", ConclusionType::DefeasiblyProvable, {{"Odd", "Odd.tvl", 1, "o1", "something_else"}}),
  };
  return s;
}

// Compares part by part, so that a failure names the part that differs.
void expect_same(const ReasoningStatus& a, const ReasoningStatus& b) {
  EXPECT_EQ(a.theory, b.theory);
  EXPECT_EQ(a.summary, b.summary);
  EXPECT_EQ(a.parse_errors, b.parse_errors);
  EXPECT_EQ(a.diagnostics, b.diagnostics);
  EXPECT_EQ(a.conclusions, b.conclusions);
}

// Returns equal keys on each call, so a status encoded under one call's key can be decoded with
// another's.
StatusStoreKey sample_key() {
  StatusStoreKey k;
  k.blocks.bytes.fill(7);
  k.theory_json = {1234, 5, 6, 1700000000, 42, 1700000001, 43};
  return k;
}

TEST(StatusStore, KeepsEveryPartOfTheStatus) {
  const ReasoningStatus s = sample_status();
  auto back = decode_stored_status(encode_stored_status(sample_key(), s), sample_key());
  ASSERT_TRUE(back);
  expect_same(*back, s);

  // A status without conclusions or diagnostics must come back as a present, empty status, not as
  // a failed read.
  auto empty = decode_stored_status(encode_stored_status(sample_key(), {}), sample_key());
  ASSERT_TRUE(empty);
  expect_same(*empty, {});
}

// A stored status of millions of sources names each page, path and kind
// once: read back, the sources share those texts rather than each holding
// a copy.
TEST(StatusStore, SourcesReadBackShareTheirTexts) {
  auto back = decode_stored_status(encode_stored_status(sample_key(), sample_status()), sample_key());
  ASSERT_TRUE(back);
  const ProofSource& bird = back->conclusions[0].proof_sources[0];
  const ProofSource& flies_rule = back->conclusions[2].proof_sources[0];
  const ProofSource& flies_fact = back->conclusions[2].proof_sources[1];
  // Compares addresses, not characters: two separate copies of "Birds" would be equal as text but
  // fail here.
  for (const ProofSource* s : {&flies_rule, &flies_fact}) {
    EXPECT_EQ(s->page.data(), bird.page.data());
    EXPECT_EQ(s->path.data(), bird.path.data());
  }
  EXPECT_EQ(flies_fact.contribution.data(), bird.contribution.data());
  // Sharing must not mix the texts up: a source with another page still reads back its own.
  EXPECT_EQ(back->conclusions[2].proof_sources[2].page, "Über Vögel");
}

TEST(StatusStore, ServesOnlyItsOwnBlocksAndTheoryCache) {
  const std::string stored = encode_stored_status(sample_key(), sample_status());
  struct Case {
    const char* what;
    void (*change)(StatusStoreKey&);
  };
  // Each entry changes one field by the smallest step; for the digest, byte 31 goes from 7 to 6.
  // The bytes are the same throughout, so a refusal can come only from the key.
  const Case cases[] = {
      {"other blocks", [](StatusStoreKey& k) { k.blocks.bytes[31] ^= 1; }},
      {"theory.json of another size", [](StatusStoreKey& k) { ++k.theory_json.size; }},
      {"theory.json rewritten in place", [](StatusStoreKey& k) { ++k.theory_json.ctime_nsec; }},
      {"theory.json replaced", [](StatusStoreKey& k) { ++k.theory_json.inode; }},
  };
  for (const Case& c : cases) {
    // Starts from a fresh key on each pass, so changes do not add up.
    StatusStoreKey other = sample_key();
    c.change(other);
    EXPECT_FALSE(decode_stored_status(stored, other)) << c.what;
  }
}

TEST(StatusStore, RefusesDamagedBytes) {
  const std::string stored = encode_stored_status(sample_key(), sample_status());
  // A flipped byte anywhere, from the header's first to the last one.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, stored.size() / 2, stored.size() - 1}) {
    std::string bad = stored;
    // Flipping a single bit guarantees a byte that differs from the stored one, whatever its value
    // was.
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    EXPECT_FALSE(decode_stored_status(bad, sample_key())) << "byte " << at;
  }
  // Cut-off input must be refused at any of these lengths: nothing at all, a few bytes, and all
  // but the last byte.
  for (std::size_t keep : {std::size_t{0}, std::size_t{10}, stored.size() - 1})
    EXPECT_FALSE(decode_stored_status(stored.substr(0, keep), sample_key())) << keep << " bytes";
  // Bytes after the end are refused as well, so the stored text has to fit exactly.
  EXPECT_FALSE(decode_stored_status(stored + "x", sample_key()));
}

TEST(StatusStore, BlocksDigestFollowsEveryPartOfEveryBlock) {
  types::ParsedFile f;
  f.path = "A.md";
  f.tvl_blocks.push_back({"A.md", "A", 4, 6, "(given (a))\n"});
  const std::vector<types::ParsedFile> files{f};
  const types::Hash32 base = rule_blocks_digest(files);
  // The same blocks must give the same digest again, or the differences checked below would prove
  // nothing.
  EXPECT_EQ(rule_blocks_digest(files), base);
  struct Case {
    const char* what;
    void (*change)(types::TvlBlock&);
  };
  const Case cases[] = {
      {"text", [](types::TvlBlock& b) { b.content += " "; }},
      {"start line", [](types::TvlBlock& b) { ++b.start_line; }},
      {"file", [](types::TvlBlock& b) { b.source_file = "B.md"; }},
      {"page", [](types::TvlBlock& b) { b.source_page = "B"; }},
  };
  for (const Case& c : cases) {
    // Each change is made on its own copy, so every digest differs from base by one part only.
    std::vector<types::ParsedFile> changed = files;
    c.change(changed[0].tvl_blocks[0]);
    EXPECT_NE(rule_blocks_digest(changed), base) << c.what;
  }
  // The same texts cut apart elsewhere are other blocks.
  std::vector<types::ParsedFile> split = files;
  // Both cuts join to the same text and carry the same file, page and lines; only the side on
  // which the space falls differs. A digest that ran the texts together without marking where each
  // ends would not tell them apart.
  split[0].tvl_blocks = {{"A.md", "A", 4, 6, "(given"}, {"A.md", "A", 4, 6, " (a))\n"}};
  std::vector<types::ParsedFile> split2 = files;
  split2[0].tvl_blocks = {{"A.md", "A", 4, 6, "(given "}, {"A.md", "A", 4, 6, "(a))\n"}};
  EXPECT_NE(rule_blocks_digest(split), rule_blocks_digest(split2));
}

}  // namespace
}  // namespace skav::reason

namespace skav::reason {
namespace {

// Taking the conclusions keeps exactly what copying them keeps, in the
// same order, ties included.
TEST(StatusFilter, TakingTheConclusionsOrdersThemAsCopyingDoes) {
  std::vector<SourcedConclusion> all;
  const ConclusionType types[] = {ConclusionType::DefeasiblyNotProvable, ConclusionType::DefinitelyProvable,
                                  ConclusionType::DefeasiblyProvable, ConclusionType::DefinitelyNotProvable};
  // Literals repeat every 23 entries and types every 4, so the same pair returns every 92: entries
  // 0, 92 and 184 are all p0 with the first type.
  for (int i = 0; i < 200; ++i) {
    SourcedConclusion c;
    c.literal = "p" + std::to_string((i * 37) % 23);  // repeated literals: ties keep their order
    c.conclusion_type = types[(i * 7) % 4];
    // The line holds the entry's index, which tells tied conclusions apart; without it a swapped
    // tie would go unnoticed.
    c.proof_sources.push_back({"P", "P.md", static_cast<std::uint32_t>(i), std::nullopt, "fact"});
    all.push_back(std::move(c));
  }
  const ConclusionFilter filters[] = {{}, {.positive = true}, {.definite = true, .literal = "p1*"}, {.literal = "1"}};
  for (const ConclusionFilter& f : filters) {
    const auto copied = filter_conclusions(all, f);
    // The filter empties what it takes, and the next filters still need all, so it is given a
    // copy.
    std::vector<SourcedConclusion> taken_from = all;
    const auto taken = filter_conclusions(std::move(taken_from), f);
    EXPECT_EQ(taken, copied);
    // A moved-from vector is in general left in an unspecified state; here it is required to be
    // empty.
    EXPECT_TRUE(taken_from.empty());
  }
}

}  // namespace
}  // namespace skav::reason
