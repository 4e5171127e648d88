/*
 * Feeds small TVL texts to the reasoner as blocks with a made-up file name and start line, and
 * checks the theory, conclusions, diagnostics and sources that come back. Many tests go through
 * one helper that runs the blocks and hands over the result, then read it by label, literal or
 * rule order. Later tests take that result further: into the theory cache and back out, and into
 * the search for conflicts between opposed heads. Expected line numbers follow from the start
 * line, as the text of a block in a page begins one line below its fence.
 */
#include "reason/vault_reasoning.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reason/conflicts.hpp"

namespace skav::reason {
namespace {

// The page name is the file name without folders and extension: "notes/A.md" is cut to "notes/A"
// and then to "A". The file name is moved into the block after that, since the page is read from
// it.
types::TvlBlock vault_block(std::string file, std::uint32_t start_line, std::string content) {
  types::TvlBlock b;
  b.source_page = file.substr(0, file.rfind('.'));
  if (auto slash = b.source_page.rfind('/'); slash != std::string::npos) b.source_page.erase(0, slash + 1);
  b.source_file = std::move(file);
  b.start_line = start_line;
  b.content = std::move(content);
  return b;
}

// A failure is recorded without ending the test, which goes on with an empty reasoning. A list
// therefore needs an ASSERT on its size before it is indexed, or the index runs past its end.
VaultReasoning reasoned(const std::vector<types::TvlBlock>& blocks) {
  auto r = reason_over_blocks(blocks);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().report());
  return r ? std::move(*r) : VaultReasoning{};
}

std::vector<std::string> messages(const VaultReasoning& r) {
  std::vector<std::string> out;
  for (const auto& d : r.diagnostics)
    out.push_back(
        fmt::format("{} {}:{}: {}", d.level == types::DiagnosticLevel::Error ? "E" : "W", d.file, d.line, d.message));
  return out;
}

// The type is part of the key because one literal can carry several conclusions: flies can be
// defeasibly provable and definitely not provable at once. The pointer leads into r.conclusions,
// so the reasoning must be held in a variable that outlives it.
const SourcedConclusion* find(const VaultReasoning& r, std::string_view literal, ConclusionType t) {
  for (const auto& c : r.conclusions)
    if (c.literal == literal && c.conclusion_type == t) return &c;
  return nullptr;
}

// The source of the theory's rule under `label`.
std::optional<RuleSource> source_of(const VaultReasoning& r, std::string_view label) {
  // source_at takes a position in the theory's rule order, so this counts along with the loop.
  // Facts take up positions too, being rules labelled __fact_1 and so on.
  std::size_t position = 0;
  for (const auto& rule : r.theory.rules()) {
    if (rule.label == label) return r.source_at(position);
    ++position;
  }
  return std::nullopt;
}

// Reads the rules as the blocks gave them, not the theory: two rules written under one label both
// appear here, while the theory keeps one. Facts are in r.facts instead.
std::vector<std::string> labels(const VaultReasoning& r) {
  std::vector<std::string> out;
  for (const auto& rule : r.rules) out.push_back(rule.label);
  return out;
}

TEST(ReasonOverBlocks, NoBlocksGivesAnEmptyReasoning) {
  auto r = reasoned({});
  EXPECT_EQ(r.theory.rule_count(), 0u);
  EXPECT_TRUE(r.conclusions.empty());
  EXPECT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(r.summary, ReasoningSummary{});
}

TEST(ReasonOverBlocks, AReasonerFailureKeepsItsTextAndItsKind) {
  // ?y stands in the head of r2 but not in its body, so nothing gives it a value and the rule is
  // refused. The block itself parses, which makes this a failure of the whole call and not a
  // diagnostic of one block.
  auto failed = reason_over_blocks({vault_block("Rules.md", 3, "(given (p a))\n(normally r2 (p ?x) (q ?y))")});
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().chain().size(), 2u);
  EXPECT_EQ(failed.error().message(), "torvane-core reasoning failed");
  EXPECT_EQ(failed.error().chain()[1].rfind("validation error: Unsafe rule 'r2'", 0), 0u) << failed.error().report();
  EXPECT_EQ(failed.error().kind(), ErrorKind::Invalid);

  using K = torvane::core::ReasonerError::Kind;
  // Several reasoner kinds map to Invalid, so the original kind cannot be read back from the
  // result; the text still tells them apart.
  const std::pair<K, ErrorKind> kinds[] = {
      {K::RuleNotFound, ErrorKind::NotFound}, {K::InvalidLiteral, ErrorKind::Usage},
      {K::TheoryError, ErrorKind::Invalid},   {K::ReasoningError, ErrorKind::Failure},
      {K::Validation, ErrorKind::Invalid},    {K::Parse, ErrorKind::Invalid},
  };
  for (const auto& [kind, expected] : kinds) {
    torvane::core::ReasonerError e;
    e.kind = kind;
    e.message = "m";
    const Error shown = reasoner_error(e);
    EXPECT_EQ(shown.chain(), std::vector<std::string>{e.display()});
    EXPECT_EQ(shown.kind(), expected) << e.display();
  }
}

TEST(ReasonOverBlocks, ParseErrorLinesAreFileLines) {
  struct Case {
    std::string file;
    std::uint32_t start;
    std::string content;
    std::uint32_t line;
  };
  const std::vector<Case> cases = {
      {"Page.md", 10, "(given (a))\n(normally r1 (a)\n", 12},  // fence on 10, error on block line 2
      {"rules.tvl", 1, "(given (a))\n(normally r1 (a)\n", 2},  // a rule file starts on its line 1
      {"Page.md", 10, "(given (a)) (frob)\n", 11},             // unknown keyword on block line 1
  };
  for (const auto& c : cases) {
    auto r = reasoned({vault_block(c.file, c.start, c.content)});
    ASSERT_EQ(r.diagnostics.size(), 1u) << c.file;
    const auto& d = r.diagnostics[0];
    EXPECT_EQ(d.level, types::DiagnosticLevel::Error);
    // The parser's text carries its own prefix; it is not doubled.
    EXPECT_EQ(d.message.rfind("TVL parse error at line ", 0), 0u) << d.message;
    EXPECT_EQ(d.file, c.file);
    EXPECT_EQ(d.line, c.line) << c.content;
    EXPECT_EQ(d.column, 0u);
    // Nothing of a failed block enters the theory.
    EXPECT_EQ(r.theory.rule_count(), 0u);
  }
}

TEST(ReasonOverBlocks, OnlyBrokenBlocksGiveOneErrorEach) {
  auto r = reasoned(
      {vault_block("A.md", 1, "(normally"), vault_block("B.md", 1, "(given"), vault_block("C.md", 1, "(given (ok))")});
  EXPECT_EQ(r.diagnostics.size(), 2u);
  EXPECT_EQ(r.summary.fact_count, 1u);
}

// The counter for fact labels runs on from block to block. If it began again in each, both facts
// would be __fact_1 and the second would replace the first.
TEST(ReasonOverBlocks, FactsAreNumberedAcrossBlocks) {
  auto r = reasoned({vault_block("A.md", 1, "(given (a))"), vault_block("B.md", 1, "(given (b))")});
  ASSERT_NE(r.theory.rule_by_label("__fact_1"), nullptr);
  ASSERT_NE(r.theory.rule_by_label("__fact_2"), nullptr);
  EXPECT_EQ(r.theory.rule_by_label("__fact_1")->head().to_string(), "a");
  EXPECT_EQ(r.theory.rule_by_label("__fact_2")->head().to_string(), "b");
  EXPECT_EQ(r.theory.rule_by_label("f1"), nullptr);
  ASSERT_EQ(r.facts.size(), 2u);
  EXPECT_EQ(r.facts[1].source_file, "B.md");
  const auto src = source_of(r, "__fact_2");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->file, "B.md");
  EXPECT_EQ(src->page, "B");
  EXPECT_EQ(src->line, 2u);
}

TEST(ReasonOverBlocks, ARuleReplacedUnderItsLabelTakesTheLaterSourceInItsPlace) {
  auto r = reasoned({vault_block("A.md", 1, "(given (a))\n(normally r1 (a) (b))\n(normally r2 (a) (c))\n"),
                     vault_block("B.md", 5, "(given (d))\n(always r1 (d) (b))\n")});
  std::vector<std::string> order;
  for (const auto& rule : r.theory.rules()) order.push_back(rule.label);
  EXPECT_EQ(order, (std::vector<std::string>{"__fact_1", "r1", "r2", "__fact_2"}));
  const auto r1 = source_of(r, "r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->file, "B.md");
  EXPECT_EQ(r1->line, 7u);
  const auto r2 = source_of(r, "r2");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->file, "A.md");
  EXPECT_EQ(r2->line, 4u);
  EXPECT_FALSE(r.source_at(order.size()));
}

TEST(ReasonOverBlocks, StatementLines) {
  // Fence on line 4: block line n is file line 4 + n.
  auto r = reasoned({vault_block("P.md", 4,
                                 "; a comment\n"
                                 "(given bird)\n"
                                 "(given (penguin opus))\n"
                                 "\n"
                                 "  (normally r1 (bird) (flies))\n"
                                 "(always s1 (penguin opus) (bird))\n"
                                 "(given (not (hawk  nixon )))\n"
                                 "(given quaker nixon)\n"
                                 "(given (ghost \"a  b\"))\n")});
  ASSERT_EQ(r.facts.size(), 5u);
  EXPECT_EQ(r.facts[0].source_line, 6u);   // found by its predicate
  EXPECT_EQ(r.facts[1].source_line, 7u);   // in list form, "(penguin opus)"
  EXPECT_EQ(r.facts[2].source_line, 11u);  // negated, spaced as the writer would not
  EXPECT_EQ(r.facts[3].source_line, 12u);  // flat form, found by its predicate
  EXPECT_EQ(r.facts[4].source_line, 13u);  // spaces inside quotes are kept
  ASSERT_EQ(r.rules.size(), 2u);
  EXPECT_EQ(r.rules[0].source_line, 9u);
  EXPECT_EQ(r.rules[0].rule_type, RuleStrength::Defeasible);
  EXPECT_EQ(r.rules[1].source_line, 10u);
  EXPECT_EQ(r.rules[1].rule_type, RuleStrength::Strict);
}

TEST(ReasonOverBlocks, DuplicateLabelWarnsAndTheLaterRuleWins) {
  auto r = reasoned({vault_block("A.md", 1, "(given (a))\n(normally r1 (a) (x))"),
                     vault_block("B.md", 5, "(given (b))\n(normally r1 (b) (y))")});
  EXPECT_EQ(messages(r), std::vector<std::string>{"W B.md:7: Duplicate rule label 'r1' (also defined in A.md:3)"});
  EXPECT_EQ(r.theory.rule_by_label("r1")->head().to_string(), "y");
  EXPECT_EQ(labels(r), (std::vector<std::string>{"r1", "r1"}));
}

// The warning has no file and line zero, hence "W :0:". The preference stays in the theory and is
// counted all the same.
TEST(ReasonOverBlocks, UndefinedSuperiorityLabelWarnsWithoutPlace) {
  auto r = reasoned({vault_block("A.md", 1, "(given (a))\n(normally r1 (a) (x))\n(prefer r1 r9)")});
  EXPECT_EQ(messages(r), std::vector<std::string>{"W :0: Superiority references undefined rule label 'r9'"});
  ASSERT_EQ(r.theory.superiorities().size(), 1u);
  EXPECT_EQ(r.summary.superiority_count, 1u);
}

TEST(ReasonOverBlocks, PossibleTypos) {
  struct Case {
    std::string rules;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"(given (bird tweety))\n(normally r1 (brid ?x) (flies ?x))",
       {"W A.md:3: Body literal 'brid(?x)' in rule 'r1' appears in no rule head or fact (possible typo)"}},
      // A variable matches the constant of a fact; a different constant does not.
      {"(given (bird tweety))\n(normally r1 (bird ?x) (flies ?x))", {}},
      {"(given (bird tweety))\n(normally r1 (bird opus) (flies opus))",
       {"W A.md:3: Body literal 'bird(opus)' in rule 'r1' appears in no rule head or fact (possible typo)"}},
      // Negation and arity count.
      {"(given (bird tweety))\n(normally r1 (not (bird ?x)) (odd ?x))",
       {"W A.md:3: Body literal '~bird(?x)' in rule 'r1' appears in no rule head or fact (possible typo)"}},
      // Comparisons never appear as heads.
      {"(given (t 30))\n(normally r1 (and (t ?v) (> ?v 25)) (hot))",
       {"W A.md:3: Body literal '(> ?v 25)' in rule 'r1' appears in no rule head or fact (possible typo)"}},
      // Heads of other rules count as well as facts.
      {"(given (a k))\n(normally r1 (a ?x) (b ?x))\n(normally r2 (b k) (c))", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(messages(reasoned({vault_block("A.md", 1, c.rules)})), c.warnings) << c.rules;
}

TEST(ReasonOverBlocks, ProofSources) {
  auto r = reasoned({vault_block("A.md", 1,
                                 "(given bird)\n"
                                 "(given (not heavy))\n"
                                 "(normally r1 (and (bird) (not (heavy))) (flies))\n")});
  const auto* flies = find(r, "flies", ConclusionType::DefeasiblyProvable);
  ASSERT_NE(flies, nullptr);
  // The rule comes first, then the facts behind its body in body order. Facts carry no label, so
  // that field is empty for them.
  ASSERT_EQ(flies->proof_sources.size(), 3u);
  EXPECT_EQ(flies->proof_sources[0], (ProofSource{"A", "A.md", 4, "r1", "defeasible_rule"}));
  EXPECT_EQ(flies->proof_sources[1], (ProofSource{"A", "A.md", 2, std::nullopt, "fact"}));
  // "(given (not heavy))" starts with "(not heavy)", the fact in list form:
  // it is placed on its own line.
  EXPECT_EQ(flies->proof_sources[2], (ProofSource{"A", "A.md", 3, std::nullopt, "fact"}));
  const auto* bird = find(r, "bird", ConclusionType::DefinitelyProvable);
  ASSERT_NE(bird, nullptr);
  ASSERT_EQ(bird->proof_sources.size(), 1u);
  EXPECT_EQ(bird->proof_sources[0].contribution, "fact");
  // A refuted literal has no rule, and no fact of its text.
  const auto* not_flies = find(r, "flies", ConclusionType::DefinitelyNotProvable);
  ASSERT_NE(not_flies, nullptr);
  EXPECT_TRUE(not_flies->proof_sources.empty());
  EXPECT_EQ(r.summary.source_file_count, 1u);
}

// A large theory's millions of sources name a few files: each file's page
// and path texts are held once, by the sources of all its blocks and by its
// rules and facts.
TEST(ReasonOverBlocks, SourcesOfOneFileShareItsTexts) {
  auto r = reasoned({vault_block("A.md", 1, "(given (a))\n(always s1 (a) (b))"),
                     vault_block("A.md", 9, "(always s2 (b) (c))"), vault_block("B.md", 1, "(always s3 (c) (d))")});
  std::vector<const ProofSource*> from_a, from_b;
  for (const auto& c : r.conclusions)
    for (const auto& s : c.proof_sources) (s.path == "A.md" ? from_a : from_b).push_back(&s);
  // At each strength, a has its fact, b its rule s1 and the fact a, and c its rule s2 alone
  // because b is no fact: 1 + 2 + 1 = 4, doubled for +D and +d.
  ASSERT_EQ(from_a.size(), 8u);  // a, b (its rule and fact a) and c, each +D and +d
  ASSERT_EQ(from_b.size(), 2u);
  for (const ProofSource* s : from_a) {
    // data() compares where the text lies and not what it says, so equal copies fail here.
    EXPECT_EQ(s->path.data(), from_a[0]->path.data());
    EXPECT_EQ(s->page.data(), from_a[0]->page.data());
  }
  EXPECT_NE(from_b[0]->path.data(), from_a[0]->path.data());
  EXPECT_EQ(from_b[0]->path, "B.md");
  for (const SourcedRule& rule : r.rules)
    EXPECT_EQ(rule.source_file.data(), (rule.source_file == "A.md" ? from_a : from_b)[0]->path.data());
  ASSERT_EQ(r.facts.size(), 1u);
  EXPECT_EQ(r.facts[0].source_page.data(), from_a[0]->page.data());
}

TEST(ReasonOverBlocks, RefutedFactLiteralFindsTheFact) {
  // Two facts that contradict each other: neither holds defeasibly.
  auto r = reasoned({vault_block("A.md", 1, "(given bird)\n(given (not bird))")});
  // A refuted literal still names a fact with the same text, so this list is not empty as it is
  // for the refuted flies in ProofSources.
  const auto* refuted = find(r, "bird", ConclusionType::DefeasiblyNotProvable);
  ASSERT_NE(refuted, nullptr) << ::testing::PrintToString(r.conclusions.size());
  ASSERT_EQ(refuted->proof_sources.size(), 1u);
  EXPECT_EQ(refuted->proof_sources[0], (ProofSource{"A", "A.md", 2, std::nullopt, "fact"}));
}

TEST(ReasonOverBlocks, GroundedConclusionsKeepTheSourcesOfTheirRule) {
  auto r = reasoned({vault_block("Birds.md", 5, "(given (bird tweety))\n(normally r1 (bird ?x) (flies ?x))"),
                     vault_block("Pets.md", 1, "(given (cat tom))")});
  const auto* flies = find(r, "flies(tweety)", ConclusionType::DefeasiblyProvable);
  ASSERT_NE(flies, nullptr);
  ASSERT_EQ(flies->proof_sources.size(), 2u);
  EXPECT_EQ(flies->proof_sources[0], (ProofSource{"Birds", "Birds.md", 7, "r1", "defeasible_rule"}));
  EXPECT_EQ(flies->proof_sources[1], (ProofSource{"Birds", "Birds.md", 6, std::nullopt, "fact"}));
  EXPECT_EQ(r.summary.source_file_count, 2u);
}

TEST(ReasonOverBlocks, GeneratedLabelsStayApartAcrossBlocks) {
  // Both blocks get r1 from the parser; a third block writes r1 itself.
  const std::vector<types::TvlBlock> blocks = {
      vault_block("A.md", 1, "(normally (p) (q))\n(normally (q) (s))\n(prefer r1 r2)"),
      vault_block("B.md", 1, "(given (p))\n(normally (p) (w))"),
      vault_block("C.md", 1, "(normally r1 (p) (z))"),
  };
  auto r = reasoned(blocks);
  EXPECT_TRUE(r.diagnostics.empty()) << ::testing::PrintToString(messages(r));
  // A's r1 meets the written r1 of C; B generated r2, which A generated first.
  EXPECT_EQ(labels(r), (std::vector<std::string>{"r1_2", "r2", "r2_2", "r1"}));
  EXPECT_EQ(r.theory.rule_by_label("r1_2")->head().to_string(), "q");
  EXPECT_EQ(r.theory.rule_by_label("r2_2")->head().to_string(), "w");
  EXPECT_EQ(r.theory.rule_by_label("r1")->head().to_string(), "z");
  // The block's own preference follows its renamed rule.
  ASSERT_EQ(r.theory.superiorities().size(), 1u);
  // A wrote (prefer r1 r2) about its own rules. Left as written, the pair would now favour C's r1.
  EXPECT_EQ(r.theory.superiorities()[0], (torvane::core::LabelPair{"r1_2", "r2"}));
  for (const char* lit : {"q", "s", "w", "z"})
    EXPECT_NE(find(r, lit, ConclusionType::DefeasiblyProvable), nullptr) << lit;
  // The same input gives the same names.
  EXPECT_EQ(labels(reasoned(blocks)), labels(r));
}

// A name the parser made up gives way to keep rules apart; a written one does not. Here both
// blocks write r1, so the clash is reported and no rule is renamed.
TEST(ReasonOverBlocks, WrittenLabelsThatLookGeneratedStillWarn) {
  auto r = reasoned({vault_block("A.md", 1, "(given (p))\n(normally r1 (p) (q))"),
                     vault_block("B.md", 1, "(given (p))\n(normally r1 (p) (s))")});
  EXPECT_EQ(messages(r), std::vector<std::string>{"W B.md:3: Duplicate rule label 'r1' (also defined in A.md:3)"});
}

TEST(ReasonOverBlocks, Groundings) {
  auto r =
      reasoned({vault_block("A.md", 7, "(given (p))\n(normally r1 (p) (q))\n(meta r1 (source \"[[Notes#Why]]\"))")});
  ASSERT_EQ(r.groundings.count("A.md:7"), 1u);
  const auto& g = r.groundings.at("A.md:7");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].construct, "r1");
  EXPECT_EQ(g[0].source_refs, std::vector<std::string>{"[[Notes#Why]]"});
  EXPECT_TRUE(g[0].targets.empty());
}

TEST(ReasonOverBlocks, SummaryCounts) {
  // The defeater d1 counts apart from the rules s1 and r1, and two blocks of one file count as one
  // source file.
  auto r = reasoned({vault_block("A.md", 1, "(given (a))\n(given (b))\n(always s1 (a) (c))\n(normally r1 (b) (d))"),
                     vault_block("A.md", 20, "(except d1 (a) (d))\n(prefer r1 d1)")});
  EXPECT_EQ(r.summary.fact_count, 2u);
  EXPECT_EQ(r.summary.rule_count, 2u);
  EXPECT_EQ(r.summary.defeater_count, 1u);
  EXPECT_EQ(r.summary.superiority_count, 1u);
  EXPECT_EQ(r.summary.source_file_count, 1u);
  std::uint64_t total = r.summary.definitely_provable + r.summary.definitely_not_provable +
                        r.summary.defeasibly_provable + r.summary.defeasibly_not_provable;
  EXPECT_EQ(total, r.conclusions.size());
}

// Each step is measured on its own: the three never add up to more than
// the call took, as one figure given for all three would.
TEST(ReasonOverBlocks, StepsAreTimedApart) {
  // The rules form a chain from c0 to c2000, long enough for each step to take time the clock can
  // show.
  std::string rules = "(given (c0))\n";
  for (int i = 0; i < 2000; ++i) rules += fmt::format("(always s{0} (c{0}) (c{1}))\n", i, i + 1);
  ReasoningSteps steps;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = reason_over_blocks({vault_block("A.md", 1, rules), vault_block("B.md", 1, "(given (x))")}, &steps);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(steps.parse.count(), 0);
  EXPECT_GT(steps.construction.count(), 0);
  EXPECT_GT(steps.reasoning.count(), 0);
  EXPECT_LE(steps.parse + steps.construction + steps.reasoning, elapsed);
  // A later call adds its own steps.
  ReasoningSteps again = steps;
  ASSERT_TRUE(reason_over_blocks({vault_block("A.md", 1, "(given (y))")}, &again).has_value());
  EXPECT_GT(again.parse, steps.parse);
  EXPECT_GT(again.reasoning, steps.reasoning);
}

// A cache hit reasons like a cold build, for every kind of rule.
TEST(ReasonFromCache, SameTheoryAndConclusionsAsACold) {
  // Between them the blocks hold a comparison, arithmetic, an obligation, a time window, a block
  // that does not parse and a preference for an unknown label. The last two give the cold build
  // diagnostics of its own.
  const std::vector<types::TvlBlock> blocks = {
      vault_block("Weather.md", 3,
                  "(given (temperature monday 30))\n"
                  "(normally (and (temperature ?d ?t) (> ?t 25)) (hot ?d))\n"
                  "(normally (and (temperature ?d ?t) (bind ?f (+ (* ?t 2) 30))) (fahrenheit ?d ?f))\n"),
      vault_block("Duties.md", 1,
                  "(given (employee carol))\n"
                  "(normally (employee ?x) (must (report ?x)))\n"
                  "(during (normally (employee ?x) (badge ?x)) 0 1000)\n"),
      vault_block("Broken.md", 1, "(normally (employee ?x)"),
      vault_block("Birds.md", 1, "(given (bird tweety))\n(normally r1 (bird ?x) (flies ?x))\n(prefer r1 r9)"),
  };
  auto cold = reasoned(blocks);
  types::TheoryCache cache;
  // No block here gives this warning, so finding it alone in the result shows that diagnostics are
  // taken from the cache and not worked out again.
  cache.diagnostics = {{types::DiagnosticLevel::Warning, "stored", "X.md", 3, 0}};
  types::TvlBlockCache entry;
  entry.explicit_groundings = {{"r1", {"[[X]]"}, {}}};
  cache.tvl_blocks["Birds.md:1"] = entry;
  // A cached block without groundings must leave no entry behind, hence the size of 1 below.
  cache.tvl_blocks["Weather.md:3"] = {};
  auto warm = reason_from_cache(cache, blocks);
  ASSERT_TRUE(warm.has_value());
  EXPECT_EQ(warm->conclusions, cold.conclusions);
  EXPECT_EQ(warm->theory, cold.theory);
  EXPECT_EQ(labels(*warm), labels(cold));
  EXPECT_EQ(warm->summary, cold.summary);
  EXPECT_EQ(warm->diagnostics, cache.diagnostics);
  ASSERT_EQ(warm->groundings.size(), 1u);
  EXPECT_EQ(warm->groundings.at("Birds.md:1"), entry.explicit_groundings);
  // With ?t at 30 the bind gives 30 * 2 + 30 = 90.
  EXPECT_NE(find(cold, "fahrenheit(monday, 90)", ConclusionType::DefeasiblyProvable), nullptr);
  EXPECT_NE(find(cold, "[O]report(carol)", ConclusionType::DefeasiblyProvable), nullptr);
  // The rule was written without a label, so it is found by its head, and its label then leads to
  // the theory's rule, which has the window.
  const auto badge = std::find_if(cold.rules.begin(), cold.rules.end(),
                                  [](const auto& x) { return x.head.to_string() == "badge(?x)"; });
  ASSERT_NE(badge, cold.rules.end());
  EXPECT_EQ(cold.theory.rule_by_label(badge->label)->window().end, torvane::core::TimePoint::moment(1000));
}

// The theory cache a build stores: its shell and the rules it streams.
types::TheoryCache build_theory_cache(const VaultReasoning& reasoning, const std::vector<types::ParsedFile>& files,
                                      const std::string& vault_root) {
  types::TheoryCache c = theory_cache_shell(reasoning, files, vault_root);
  // Rules arrive one at a time through the callback and not with the shell, so a full cache needs
  // both calls.
  cached_rules(reasoning, [&](const types::CachedRule& r) { c.rules.push_back(r); });
  return c;
}

TEST(TheoryCacheBuild, RecordsRulesSourcesAndBlocks) {
  types::ParsedFile f;
  f.path = "rules.tvl";
  f.page_name = "rules";
  // r2 is never defined, so the reasoning holds a warning, and the test can see that both the
  // warning and the preference are stored.
  f.tvl_blocks = {vault_block("rules.tvl", 1, "(given (a))\n(normally r1 (a) (b))\n(prefer r1 r2)")};
  auto r = reasoned(f.tvl_blocks);
  const std::string root = ::testing::TempDir();
  auto c = build_theory_cache(r, {f}, root);
  EXPECT_EQ(c.version, 2u);
  ASSERT_EQ(c.rules.size(), 2u);
  auto fact = std::find_if(c.rules.begin(), c.rules.end(), [](const auto& x) { return x.label == "__fact_1"; });
  ASSERT_NE(fact, c.rules.end());
  EXPECT_EQ(fact->rule_type, torvane::core::RuleKind::Fact);
  EXPECT_EQ(fact->head, std::vector<std::string>{"a"});
  auto rule = std::find_if(c.rules.begin(), c.rules.end(), [](const auto& x) { return x.label == "r1"; });
  ASSERT_NE(rule, c.rules.end());
  EXPECT_EQ(rule->body, std::vector<std::string>{"a"});
  EXPECT_EQ(rule->source_file, "rules.tvl");
  EXPECT_EQ(rule->source_line, 2u);
  EXPECT_EQ(rule->source_page, "rules");
  EXPECT_EQ(c.superiorities, (std::vector<std::pair<std::string, std::string>>{{"r1", "r2"}}));
  EXPECT_EQ(c.diagnostics, r.diagnostics);
  ASSERT_TRUE(c.built_at.has_value());
  EXPECT_EQ(c.built_at->size(), 20u);
  EXPECT_TRUE(types::TheoryCache::blocks_unchanged(block_hashes({f}), c));
  f.tvl_blocks[0].content += "\n(given (z))";
  EXPECT_FALSE(types::TheoryCache::blocks_unchanged(block_hashes({f}), c));
}

// Reading a text and writing it back must give the same text, even an empty one. A leading ~
// becomes the negated flag, while brackets and arguments stay part of the name, so "p(a)" has an
// empty argument list.
TEST(LiteralFromText, KeepsTheWholeTextAsItsName) {
  for (const char* text : {"bird", "~bird", "flies(tweety)", "~p(a, b)", ""}) {
    EXPECT_EQ(literal_from_text(text).to_string(), text);
  }
  EXPECT_TRUE(literal_from_text("~x").negated);
  EXPECT_TRUE(literal_from_text("p(a)").args.empty());
  EXPECT_EQ(literals_from_texts({"a", "~b"}).size(), 2u);
}

TEST(UnresolvedConflicts, CountWhatStatusReports) {
  struct Case {
    std::string rules;
    std::size_t conflicts;
  };
  // A conflict needs a rule or fact on each side of an atom and nothing to settle it: a strict
  // rule for bird settles the second case, a preference the third. Bodies need not hold: in the
  // first case x is no fact, so r1 cannot fire, yet it counts.
  const std::vector<Case> cases = {
      {"(given (bird))\n(normally r1 (x) (not (bird)))", 1},
      {"(given (bird))\n(normally r1 (x) (not (bird)))\n(always s1 (y) (bird))", 0},
      {"(given (x))\n(normally r1 (x) (bird))\n(normally r2 (x) (not (bird)))\n(prefer r2 r1)", 0},
      {"(given (x))\n(normally r1 (x) (bird))\n(normally r2 (x) (not (bird)))", 1},
      // Facts alone on both sides stay unresolved; a head on one side only is no conflict.
      {"(given (bird))\n(given (not (bird)))", 1},
      {"(given (x))\n(normally r1 (x) (not (bird)))", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unresolved_conflicts(reasoned({vault_block("A.md", 1, c.rules)})).size(), c.conflicts) << c.rules;
}

// A head that is itself negated ("~x" read back from a text) is the
// positive side of the atom "~x" as well as the negative side of "x".
TEST(UnresolvedConflicts, ANegatedHeadIsBothSides) {
  VaultReasoning r;
  auto rule = [](std::string label, std::string head) {
    SourcedRule sr;
    sr.label = std::move(label);
    sr.head = literal_from_text(head);
    sr.rule_type = RuleStrength::Defeasible;
    return sr;
  };
  // One ~ is read as negation and the rest is the name, so "~~x" negates "~x". The atom "x" then
  // has r3 for it and r1 against, and the atom "~x" has r1 for it and r2 against.
  r.rules = {rule("r1", "~x"), rule("r2", "~~x"), rule("r3", "x")};
  const auto conflicts = unresolved_conflicts(r);
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].atom, "x");
  ASSERT_EQ(conflicts[0].negative_rules.size(), 1u);
  EXPECT_EQ(conflicts[0].negative_rules[0]->label, "r1");
  EXPECT_EQ(conflicts[1].atom, "~x");
  ASSERT_EQ(conflicts[1].positive_rules.size(), 1u);
  EXPECT_EQ(conflicts[1].positive_rules[0]->label, "r1");
  EXPECT_EQ(conflicts[1].negative_rules[0]->label, "r2");
}

TEST(UnresolvedConflicts, ComeSortedByAtomWithEverySide) {
  // zebra is written first but must come second. mango has a head on one side alone, which leaves
  // two conflicts.
  auto r = reasoned({vault_block("A.md", 1,
                                 "(given (x))\n(normally z1 (x) (not (zebra)))\n(normally z2 (x) (zebra))\n"
                                 "(normally a1 (x) (apple))\n(given (not (apple)))\n(normally a2 (x) (not (apple)))\n"
                                 "(normally m1 (x) (mango))")});
  const auto conflicts = unresolved_conflicts(r);
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].atom, "apple");
  ASSERT_EQ(conflicts[0].positive_rules.size(), 1u);
  EXPECT_EQ(conflicts[0].positive_rules[0]->label, "a1");
  ASSERT_EQ(conflicts[0].negative_rules.size(), 1u);
  EXPECT_EQ(conflicts[0].negative_rules[0]->label, "a2");
  EXPECT_EQ(conflicts[0].negative_facts.size(), 1u);
  EXPECT_TRUE(conflicts[0].positive_facts.empty());
  EXPECT_EQ(conflicts[1].atom, "zebra");
}

}  // namespace
}  // namespace skav::reason
