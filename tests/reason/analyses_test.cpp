// The analyses behind the reason commands, called directly on a small vault
// theory: explain, why-not, require, provenance, what-if, status and the
// theory build with its cache.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "reason/conflicts.hpp"
#include "reason/explain.hpp"
#include "reason/provenance.hpp"
#include "reason/require.hpp"
#include "reason/status.hpp"
#include "reason/status_store.hpp"
#include "reason/theory_build.hpp"
#include "reason/what_if.hpp"
#include "reason/why_not.hpp"
#include "types/cache.hpp"

namespace skav::reason {
namespace {

// Birds fly unless they are penguins; gliding needs wings nobody states.
constexpr const char* kBirds =
    "(given (bird))\n"
    "(given (penguin))\n"
    "(normally r1 (bird) (flies))\n"
    "(normally r2 (penguin) (not (flies)))\n"
    "(prefer r2 r1)\n"
    "(normally r3 (and (bird) (wings)) (glides))\n";

types::ParsedFile birds_file() {
  types::ParsedFile f;
  f.path = "Birds.md";
  f.page_name = "Birds";
  f.tvl_blocks.push_back({"Birds.md", "Birds", 4, 11, kBirds});
  return f;
}

// Owns a fresh directory for one test, so that cache files of different tests do not meet; the
// directory goes when the object does.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skav-reason-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer; the result is then copied into path_.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    // The overload with an error code does not throw for file system errors, which matters because
    // an exception leaving a destructor ends the program.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reasons over the birds block anew for each test. No directory or cache is involved, so a test
// that needs one makes its own TempRoot.
class Analyses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses the block held in `files`, the same list that the provenance test later passes along
    // with the reasoning.
    auto r = reason_over_blocks(files[0].tvl_blocks);
    ASSERT_TRUE(r) << r.error().report();
    reasoning = std::move(*r);
  }
  std::vector<types::ParsedFile> files{birds_file()};
  VaultReasoning reasoning;
};

// --- explain -----------------------------------------------------------------

TEST_F(Analyses, ExplainsAProvableLiteral) {
  // "~flies" is how (not (flies)) is written in conclusions. Both r1 and r2 have their premises
  // met; the preference for r2 is what makes this literal provable and flies not.
  auto answer = explain_literal(reasoning, "~flies", 10);
  ASSERT_TRUE(answer) << answer.error().error.report();
  // The answer is one of two kinds, a proof or an account of why there is none. get_if gives null
  // for the wrong kind, so the test fails there and does not throw.
  const auto* e = std::get_if<LiteralExplanation>(&*answer);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->literal, "~flies");
  // +d means provable by defeasible rules. The same literal also has a -D conclusion, as no strict
  // proof exists.
  EXPECT_EQ(e->conclusion_type, "+d");
  ASSERT_TRUE(e->proof_tree);
  EXPECT_EQ(e->proof_tree->literal, "~flies");
  ASSERT_TRUE(e->proof_tree->rule);
  EXPECT_EQ(e->proof_tree->rule->label, "r2");
  EXPECT_EQ(e->proof_tree->source, (SourceRef{"Birds", "Birds.md", 8}));
  ASSERT_EQ(e->proof_tree->body.size(), 1u);
  EXPECT_EQ(e->proof_tree->body[0].literal, "penguin");
  // A fact written "(given (penguin))" is located on its own line.
  EXPECT_EQ(e->proof_tree->body[0].source, (SourceRef{"Birds", "Birds.md", 6}));
  // The depth bound cuts the premises off.
  auto shallow = explain_literal(reasoning, "~flies", 0);
  ASSERT_TRUE(shallow);
  // With a depth of 0 the root is still there, only its body is empty.
  EXPECT_TRUE(std::get<LiteralExplanation>(*shallow).proof_tree->body.empty());
}

TEST_F(Analyses, ExplainsAnUnprovableLiteralByItsDefeaters) {
  // The same clash seen from the losing side: bird holds, so r1 would give flies, but r2 is
  // preferred and its premise penguin holds too.
  auto answer = explain_literal(reasoning, "flies", 10);
  ASSERT_TRUE(answer) << answer.error().error.report();
  const auto* n = std::get_if<NotProvableExplanation>(&*answer);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->conclusion_type, "-d");
  EXPECT_EQ(n->explanation, "'flies' is defeasibly not provable (-d): defeated by 1 rule(s)");
  // The entry describes the rule that wins: its label, its kind, what it concludes, the premises
  // that let it fire and where it is written.
  EXPECT_EQ(n->defeat_chain,
            (std::vector<DefeatChainEntry>{{"r2", "Defeasible", "~flies", {"penguin"}, {"Birds", "Birds.md", 8}}}));
}

TEST_F(Analyses, UnknownLiteralsAreNotFoundWithSuggestions) {
  struct Case {
    // A pointer, so that one table can ask both the fixture's reasoning and an empty one.
    const VaultReasoning* reasoning;
    const char* literal;
    std::string message;
    std::vector<std::string> suggestions;
  };
  // Has no conclusions at all, so there is nothing to suggest and the message ends without a "Did
  // you mean".
  const VaultReasoning empty;
  // The suggestions are compared in order. They differ from those of why_not below, which puts
  // flies first and offers penguin where this list has wings.
  const std::vector<Case> cases = {
      {&reasoning,
       "flie",
       "Literal 'flie' not found. Did you mean: ~flies, flies, bird, glides, wings?",
       {"~flies", "flies", "bird", "glides", "wings"}},
      {&empty, "flie", "Literal 'flie' not found in any conclusion", {}},
  };
  for (const Case& c : cases) {
    auto answer = explain_literal(*c.reasoning, c.literal, 10);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().error.kind(), ErrorKind::NotFound);
    EXPECT_EQ(answer.error().error.message(), c.message);
    EXPECT_EQ(answer.error().suggestions, c.suggestions) << c.message;
  }
}

// --- why-not -----------------------------------------------------------------

TEST_F(Analyses, WhyNotNamesWhatBlocksEachRule) {
  auto flies = why_not(reasoning, "flies");
  ASSERT_TRUE(flies) << flies.error().error.report();
  EXPECT_EQ(flies->conclusion, "-D");  // the first conclusion of the literal
  // Only rules with flies as head are candidates; r2 concludes ~flies, so it appears as a blocker
  // and not as a candidate.
  ASSERT_EQ(flies->candidate_rules.size(), 1u);
  const CandidateRule& r1 = flies->candidate_rules[0];
  EXPECT_EQ(r1.rule_text, "r1: bird => flies");
  EXPECT_EQ(r1.blockers, (std::vector<Blocker>{{"defeated",
                                                "~flies",
                                                "Defeated by superior rule 'r2' which proves '~flies'",
                                                {{"Birds", "Birds.md", 8, "r2"}}}}));

  auto glides = why_not(reasoning, "glides");
  ASSERT_TRUE(glides);
  // r3 needs bird and wings. bird holds, so only wings is reported, and with no source, since no
  // statement provides it.
  ASSERT_EQ(glides->candidate_rules.size(), 1u);
  EXPECT_EQ(
      glides->candidate_rules[0].blockers,
      (std::vector<Blocker>{{"failed_body", "wings", "Missing precondition: this body literal is not provable", {}}}));
}

TEST_F(Analyses, WhyNotRefusals) {
  struct Case {
    const VaultReasoning* reasoning;
    const char* literal;
    ErrorKind kind;
    std::string message;
  };
  const VaultReasoning empty;
  const std::vector<Case> cases = {
      {&reasoning, "bird", ErrorKind::Conflict, "Literal 'bird' IS provable. Use 'skav reason explain bird' instead."},
      {&reasoning, "flie", ErrorKind::NotFound,
       "Literal 'flie' not found in theory. Did you mean: flies, ~flies, bird, glides, penguin?"},
      {&empty, "flie", ErrorKind::NotFound, "Literal 'flie' not found in theory"},
  };
  for (const Case& c : cases) {
    auto answer = why_not(*c.reasoning, c.literal);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().error.kind(), c.kind) << c.message;
    EXPECT_EQ(answer.error().error.message(), c.message);
  }
}

// --- require -------------------------------------------------------------------

TEST_F(Analyses, RequireFindsTheMissingFacts) {
  // glides follows only from r3, whose premise bird is already given. That leaves one solution
  // with one fact to state.
  auto needs = requirements(reasoning, {.literal = "glides", .max_solutions = 5, .assume = std::nullopt});
  ASSERT_TRUE(needs) << needs.error().error.report();
  EXPECT_EQ(needs->status, "requirements_found");
  ASSERT_EQ(needs->solutions.size(), 1u);
  EXPECT_EQ(needs->solutions[0].via_rule, "r3");
  EXPECT_EQ(
      needs->solutions[0].required_facts,
      (std::vector<RequiredFact>{{"wings", "No rules can derive 'wings'; must be asserted as a fact", "r3", "Birds"}}));

  // With wings assumed, r3 has all its premises. The solution is still listed, but with no facts
  // left to require and a note in their place.
  auto assumed = requirements(reasoning, {.literal = "glides", .max_solutions = 5, .assume = "(given (wings))"});
  ASSERT_TRUE(assumed);
  // The literals taken from the assumption, not its TVL text.
  EXPECT_EQ(assumed->assumed, (std::vector<std::string>{"wings"}));
  ASSERT_EQ(assumed->solutions.size(), 1u);
  EXPECT_TRUE(assumed->solutions[0].required_facts.empty());
  EXPECT_TRUE(assumed->solutions[0].note);

  // A literal that already holds is a success with its own status, where why_not treats the same
  // literal as an error.
  auto held = requirements(reasoning, {.literal = "bird", .max_solutions = 5, .assume = std::nullopt});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, "already_provable");
}

TEST_F(Analyses, RequireRefusals) {
  // Only literals that occur as known names can be asked for; near names are offered as in
  // why_not, in the same order.
  auto unknown = requirements(reasoning, {.literal = "flie", .max_solutions = 5, .assume = std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error.kind(), ErrorKind::NotFound);
  EXPECT_EQ(unknown.error().error.message(),
            "No rules found with 'flie' as head. Did you mean: flies, ~flies, bird, glides, penguin?");

  auto bad = requirements(reasoning, {.literal = "glides", .max_solutions = 5, .assume = "(given"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.kind(), ErrorKind::Failure);
  // Only the prefix is compared, which leaves the parser free to word the rest. Spelling
  // suggestions would be no help against a syntax error, so none are given.
  EXPECT_TRUE(bad.error().error.message().starts_with("--assume TVL parse error: ")) << bad.error().error.message();
  EXPECT_TRUE(bad.error().suggestions.empty());
}

// --- provenance ------------------------------------------------------------------

TEST_F(Analyses, ProvenanceOfATrimmedLiteral) {
  TempRoot root;
  // The spaces and the line end around the literal must be trimmed before the lookup, and the
  // report gives the trimmed form.
  auto p = provenance(reasoning, root.path(), files, graph::LinkGraph{}, " ~flies\n");
  ASSERT_TRUE(p) << p.error().error.report();
  EXPECT_EQ(p->literal, "~flies");
  // The directory is empty, so there is neither a root hash nor a stored theory whose build time
  // could be given. Both are left unset, and the report is made all the same.
  EXPECT_EQ(p->vault_root_hash, std::nullopt);
  EXPECT_EQ(p->theory_built_at, std::nullopt);
  EXPECT_EQ(p->source_pages, (std::vector<std::string>{"Birds"}));
  EXPECT_TRUE(p->cross_references.empty());
  std::vector<std::string> codes;
  for (const auto& c : p->conclusions) codes.push_back(c.conclusion_type);
  // One literal has two conclusions here: provable by defeasible rules, and not provable by strict
  // means alone. Only the first has a proof, so the second has no sources.
  EXPECT_EQ(codes, (std::vector<std::string>{"+d", "-D"}));
  EXPECT_TRUE(p->conclusions[1].proof_sources.empty());
  const auto& sources = p->conclusions[0].proof_sources;
  ASSERT_EQ(sources.size(), 2u);
  // The rule that concludes the literal comes first, then the fact its premise rests on. A fact
  // has no label, hence the nullopt in the next row.
  EXPECT_EQ(sources[0], (ProvenanceSourceRow{"Birds", "Birds.md", 8, "r2", "defeasible_rule", {}}));
  EXPECT_EQ(sources[1], (ProvenanceSourceRow{"Birds", "Birds.md", 6, std::nullopt, "fact", {}}));

  // Here the refusal points to the status command and offers no similar names.
  auto missing = provenance(reasoning, root.path(), files, graph::LinkGraph{}, "swims");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().error.message(),
            "Literal 'swims' not found in conclusions. Use `skav reason status` to see all conclusions.");
}

// --- what-if, status, conflicts ------------------------------------------------

TEST_F(Analyses, WhatIfComparesTheConclusions) {
  // The hypothesis is parsed apart from the comparison, so a syntax error in it is reported before
  // any reasoning is done.
  auto hypothesis = parse_hypothesis("(given (wings))");
  ASSERT_TRUE(hypothesis) << hypothesis.error().report();
  auto changes = what_if(reasoning, *hypothesis, "glides");
  ASSERT_TRUE(changes) << changes.error().report();
  EXPECT_EQ(changes->hypothetical_tvl, "(given (wings))");
  // glides already had a conclusion, that it is not provable. Going to +d is therefore a change,
  // and neither a new conclusion nor a removed one.
  EXPECT_TRUE(changes->new_conclusions.empty());
  EXPECT_TRUE(changes->removed_conclusions.empty());
  ASSERT_EQ(changes->changed_conclusions.size(), 1u);
  EXPECT_EQ(changes->changed_conclusions[0].literal, "glides");
  EXPECT_EQ(changes->changed_conclusions[0].now, "+d");

  auto bad = parse_hypothesis("(given");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Hypothetical TVL parse error: ")) << bad.error().message();
}

TEST(ConclusionFilter, PatternsAndFlags) {
  struct Match {
    const char* pattern;
    const char* literal;
    bool matches;
  };
  // A pattern without wildcards may match anywhere, so "fl" finds "~flies". With * or ? it must
  // cover the whole literal, so "fl*" does not. A ? takes one character and not one byte: the two
  // bytes c3 af count once. The hex escapes end where they should only because r is not a hex
  // digit; a letter from a to f there would be read as part of the escape.
  for (const Match& m : std::vector<Match>{{"fl", "~flies", true},
                                           {"fl*", "flies", true},
                                           {"fl*", "~flies", false},
                                           {"f?ies", "flies", true},
                                           {"*ies", "~flies", true},
                                           {"b?rd", "b\xc3\xafrd", true},
                                           // A cut-off sequence is one character.
                                           {"b?rd", "b\xe2\x82rd", true},
                                           {"x", "flies", false}})
    EXPECT_EQ(literal_matches(m.pattern, m.literal), m.matches) << m.pattern << " " << m.literal;

  // Deliberately out of order and with two literals of one type, so the results show the sorting:
  // by type first, definite before defeasible and provable before not, then by literal.
  const std::vector<SourcedConclusion> all = {{"b", ConclusionType::DefeasiblyNotProvable, {}},
                                              {"a", ConclusionType::DefeasiblyNotProvable, {}},
                                              {"c", ConclusionType::DefinitelyProvable, {}},
                                              {"d", ConclusionType::DefeasiblyProvable, {}}};
  auto literals = [&](const ConclusionFilter& f) {
    std::vector<std::string> out;
    for (const auto& c : filter_conclusions(all, f)) out.push_back(c.literal);
    return out;
  };
  EXPECT_EQ(literals({}), (std::vector<std::string>{"c", "d", "a", "b"}));
  EXPECT_EQ(literals({.positive = true, .literal = std::nullopt}), (std::vector<std::string>{"c", "d"}));
  // Positive and negative together widen the choice to both, the same as setting neither.
  EXPECT_EQ(literals({.positive = true, .negative = true, .literal = std::nullopt}),
            (std::vector<std::string>{"c", "d", "a", "b"}));
  // Flags of different sorts narrow each other: defeasible alone would let d in, and negative
  // keeps it out.
  EXPECT_EQ(literals({.negative = true, .defeasible = true, .literal = std::nullopt}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(literals({.definite = true, .literal = "c"}), (std::vector<std::string>{"c"}));
  // Moving them out keeps the same ones in the same order.
  for (const ConclusionFilter& f : {ConclusionFilter{}, ConclusionFilter{.negative = true, .literal = std::nullopt}}) {
    // A new copy for each filter, as the overload that takes an rvalue may leave the list empty.
    std::vector<SourcedConclusion> taken = all;
    EXPECT_EQ(filter_conclusions(std::move(taken), f), filter_conclusions(all, f));
  }
}

TEST_F(Analyses, StatusCountsOverEveryConclusion) {
  // The filter thins out the list of conclusions only. The counts still cover the whole theory, so
  // they do not change with what the user chose to see.
  const ReasoningStatus s = reasoning_status(reasoning, {.positive = true, .literal = std::nullopt});
  {
    // Works on a copy, because the call may take the conclusions out of it and `reasoning` is
    // still needed below.
    VaultReasoning taken = reasoning;
    const ReasoningStatus moved = reasoning_status(std::move(taken), {.positive = true, .literal = std::nullopt});
    EXPECT_EQ(moved.conclusions, s.conclusions);
    EXPECT_EQ(moved.summary, s.summary);
    EXPECT_EQ(moved.theory, s.theory);
  }
  // The first two counts are the 2 given facts and the 3 rules r1 to r3.
  EXPECT_EQ(s.theory, (StatusTheoryCounts{2, 3, 0, 1, 1}));
  // Compared with the full list although only positive conclusions were asked for.
  EXPECT_EQ(s.summary.total, reasoning.conclusions.size());
  // r1 and r2 do clash over flies, but (prefer r2 r1) settles it, so the conflict is not counted
  // as unresolved.
  EXPECT_EQ(s.summary.unresolved_conflicts, 0u);
  EXPECT_EQ(s.parse_errors, 0u);
  for (const auto& c : s.conclusions)
    EXPECT_TRUE(c.conclusion_type == ConclusionType::DefinitelyProvable ||
                c.conclusion_type == ConclusionType::DefeasiblyProvable)
        << c.literal;
}

TEST(ConflictReports, CompetingRulesAndResolutions) {
  // Both rules fire on the same fact with opposite heads and no preference between them, so the
  // conflict stays open.
  auto r =
      reason_over_blocks({{"C.md", "C", 1, 6, "(given (a))\n(normally c1 (a) (x))\n(normally c2 (a) (not (x)))\n"}});
  ASSERT_TRUE(r) << r.error().report();
  // The second argument asks for suggestions; without it the list stays empty.
  const auto plain = conflict_reports(*r, false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].literal, "x");
  ASSERT_EQ(plain[0].competing_rules.size(), 2u);
  // The conflict is filed under the positive literal x, while each rule keeps its own head.
  EXPECT_EQ(plain[0].competing_rules[1].head, "~x");
  EXPECT_TRUE(plain[0].suggestions.empty());
  const auto suggested = conflict_reports(*r, true);
  ASSERT_FALSE(suggested[0].suggestions.empty());
  // A suggestion is a statement ready to be added, naming the rule that would win first.
  EXPECT_EQ(suggested[0].suggestions[0], "Add (prefer c1 c2) to make 'x' prevail");
}

// --- theory build -------------------------------------------------------------------

TEST(TheoryBuild, ReusesTheCacheWhenNoBlockChanged) {
  TempRoot root;
  const std::vector<types::ParsedFile> files{birds_file()};
  TheoryBuildFigures figures;
  // With the cache off nothing may be written either, which the check for the file below confirms.
  auto uncached = build_vault_theory(root.path(), files, {.use_cache = false}, &figures);
  ASSERT_TRUE(uncached) << uncached.error().report();
  EXPECT_FALSE(uncached->from_cache);
  EXPECT_FALSE(figures.cache_hit);
  EXPECT_EQ(figures.blocks, 1u);
  EXPECT_EQ(figures.files_with_blocks, 1u);
  EXPECT_FALSE(std::filesystem::exists(types::TheoryCache::file_path(root.path())));

  // The first build with the cache on finds nothing to reuse: it reasons and then writes the file
  // that the next build needs.
  auto fresh = build_vault_theory(root.path(), files, {.use_cache = true}, &figures);
  ASSERT_TRUE(fresh) << fresh.error().report();
  EXPECT_FALSE(fresh->from_cache);
  // Trouble with saving is told through the figures, so the build can succeed without a saved
  // cache; this makes sure that did not happen here.
  EXPECT_EQ(figures.cache_save_error, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(types::TheoryCache::file_path(root.path())));

  auto reused = build_vault_theory(root.path(), files, {.use_cache = true}, &figures);
  ASSERT_TRUE(reused) << reused.error().report();
  EXPECT_TRUE(reused->from_cache);
  EXPECT_TRUE(figures.cache_hit);
  // No text is parsed when the cache answers, so no time is counted.
  EXPECT_EQ(figures.parse_ms, 0u);
  EXPECT_EQ(reused->reasoning.conclusions, fresh->reasoning.conclusions);

  // A changed block reasons afresh.
  std::vector<types::ParsedFile> edited = files;
  // The path, the page and the line range stay as they were; the changed text alone must be enough
  // to turn the cache down.
  edited[0].tvl_blocks[0].content += "(given (wings))\n";
  auto again = build_vault_theory(root.path(), edited, {.use_cache = true}, &figures);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->from_cache);
  EXPECT_FALSE(figures.cache_hit);
}

// Compares part by part, so a failure names the part that differs. It does not look at from_cache,
// which lies outside the status.
void expect_same_status(const ReasoningStatus& got, const ReasoningStatus& want) {
  EXPECT_EQ(got.theory, want.theory);
  EXPECT_EQ(got.summary, want.summary);
  EXPECT_EQ(got.diagnostics, want.diagnostics);
  EXPECT_EQ(got.parse_errors, want.parse_errors);
  EXPECT_EQ(got.conclusions, want.conclusions);
}

TEST(TheoryBuild, StatusIsStoredForTheBlocksAndServedWhileTheyAndTheCacheStay) {
  TempRoot root;
  const std::vector<types::ParsedFile> files{birds_file()};
  // The yardstick for the rest of the test: a reasoning made straight from the blocks, without a
  // directory. Each status built from unchanged blocks must equal what reasoning_status makes of
  // it, except the planted one.
  auto reasoned = reason_over_blocks(files[0].tvl_blocks);
  ASSERT_TRUE(reasoned);
  // No filter, one flag, and a flag with a pattern.
  const ConclusionFilter filters[] = {{}, {.positive = true}, {.defeasible = true, .literal = "fl*"}};
  const std::string store = (std::filesystem::path(root.path()) / ".skav" / "theory.status").string();
  TheoryBuildFigures figures;

  auto uncached = build_vault_status(root.path(), files, {.use_cache = false}, filters[1], &figures);
  ASSERT_TRUE(uncached) << uncached.error().report();
  expect_same_status(uncached->status, reasoning_status(*reasoned, filters[1]));
  EXPECT_FALSE(std::filesystem::exists(store));

  // This build is asked for positive conclusions only, yet the loop below is served from the store
  // for all three filters, the unfiltered one included. What is stored must therefore be the full
  // status, with the filter applied on the way out.
  auto fresh = build_vault_status(root.path(), files, {.use_cache = true}, filters[1], &figures);
  ASSERT_TRUE(fresh) << fresh.error().report();
  EXPECT_FALSE(fresh->from_cache);
  EXPECT_TRUE(std::filesystem::exists(store));
  for (const ConclusionFilter& filter : filters) {
    auto served = build_vault_status(root.path(), files, {.use_cache = true}, filter, &figures);
    ASSERT_TRUE(served) << served.error().report();
    EXPECT_TRUE(served->from_cache);
    EXPECT_TRUE(figures.cache_hit);
    EXPECT_EQ(figures.blocks, 1u);
    expect_same_status(served->status, reasoning_status(*reasoned, filter));
  }

  // What answers is the store: a status stored for these blocks beside
  // this theory.json is taken as it is.
  const auto theory_json = types::TheoryCache::file_path(root.path());
  // The real theory has 2 facts, so a count of 99 can only have come from the store.
  ReasoningStatus planted;
  planted.theory.facts = 99;
  // The key has two parts, the digest of the rule blocks and the identity of theory.json on disk.
  // Both must match for the store to answer. The identity can be dereferenced because the build
  // above has written that file.
  save_stored_status(root.path(), {rule_blocks_digest(files), *fs::file_identity(theory_json)}, planted);
  auto from_store = build_vault_status(root.path(), files, {.use_cache = true}, {}, &figures);
  ASSERT_TRUE(from_store);
  EXPECT_EQ(from_store->status.theory.facts, 99u);

  // theory.json written again: the store no longer answers; the build comes
  // from the theory cache and stores its status anew.
  {
    auto text = fs::read_state_file(theory_json);
    // Two questions in one: whether the read succeeded, and whether there was a file to read.
    ASSERT_TRUE(text && *text);
    // The text is the same as before. It is the new file that changes the identity, and with it
    // the key of the stored status.
    ASSERT_TRUE(fs::write_file_atomic(theory_json, **text));
  }
  auto rewritten = build_vault_status(root.path(), files, {.use_cache = true}, {}, &figures);
  ASSERT_TRUE(rewritten);
  // Still from a cache, but now from theory.json: the facts are those of the real theory again and
  // not the planted 99.
  EXPECT_TRUE(rewritten->from_cache);
  expect_same_status(rewritten->status, reasoning_status(*reasoned, {}));

  // A changed block reasons afresh, and the next build is served again.
  std::vector<types::ParsedFile> edited = files;
  // The added fact also changes the conclusions, as glides becomes provable. A stale status would
  // therefore fail the comparison and not pass by chance.
  edited[0].tvl_blocks[0].content += "(given (wings))\n";
  auto edited_reasoned = reason_over_blocks(edited[0].tvl_blocks);
  ASSERT_TRUE(edited_reasoned);
  // The loop variable is the expected from_cache: the first round has to reason and store, the
  // second finds what the first one left.
  for (bool served : {false, true}) {
    auto again = build_vault_status(root.path(), edited, {.use_cache = true}, {}, &figures);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_cache, served);
    expect_same_status(again->status, reasoning_status(*edited_reasoned, {}));
  }
}

}  // namespace
}  // namespace skav::reason
