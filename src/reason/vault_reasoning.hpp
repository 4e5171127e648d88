// Reasoning over the vault: every rule block of a scan merged into one
// theory, each rule and fact remembering the page, file and line it came
// from, problems in blocks turned into diagnostics, and the reasoner run
// once over the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/shared_text.hpp"
#include "torvane/core/model.hpp"
#include "torvane/core/reason/reason.hpp"
#include "torvane/core/theory.hpp"
#include "types/cache.hpp"
#include "types/page.hpp"

namespace skav::reason {

using torvane::core::BodyLiteral;
using torvane::core::ConclusionType;
using torvane::core::Literal;
using torvane::core::RuleKind;
using torvane::core::Theory;

// While one lives, each warning line of the reasoner (a circular
// superiority pair, said again whenever a theory is rebuilt) is written once.
using UniqueWarnings = torvane::core::UniqueWarnings;

enum class RuleStrength : std::uint8_t { Strict, Defeasible, Defeater };

// Fact and Strict are Strict.
RuleStrength strength_of(RuleKind kind);
// "Strict", "Defeasible", "Defeater".
std::string_view strength_name(RuleStrength s);
// "+D", "-D", "+d", "-d".
std::string_view conclusion_code(ConclusionType t);
// "fact", "strict_rule", "defeasible_rule", "defeater".
std::string_view contribution_text(RuleKind kind);

// One non-fact rule as it entered the vault theory. `body` holds the
// literal elements of the rule body in order (arithmetic and comparison
// elements left out), in their body form so their display text is the
// one the reasoner sees.
struct SourcedRule {
  Literal head;
  std::string label;
  std::vector<BodyLiteral> body;
  SharedText source_file;  // shared with the other rules of its block
  SharedText source_page;
  std::uint32_t source_line = 0;
  RuleStrength rule_type = RuleStrength::Strict;
};

// "label: b1, b2 => head" ("->" strict, "=>" defeasible, "~>" defeater);
// "label: => head" without body literals.
std::string rule_text(const SourcedRule& rule);

struct SourcedFact {
  Literal literal;
  SharedText source_file;
  SharedText source_page;
  std::uint32_t source_line = 0;
};

// The sources of a large theory's conclusions number in the millions and
// name the same few pages and kinds: those texts are shared, not copied.
struct ProofSource {
  SharedText page;
  SharedText path;
  std::uint32_t line = 0;
  std::optional<std::string> rule_label;  // none for a fact found by its literal
  SharedText contribution;                // fact, strict_rule, defeasible_rule, defeater, unknown
  friend bool operator==(const ProofSource&, const ProofSource&) = default;
};

struct SourcedConclusion {
  std::string literal;  // display text
  ConclusionType conclusion_type = ConclusionType::DefinitelyProvable;
  std::vector<ProofSource> proof_sources;
  friend bool operator==(const SourcedConclusion&, const SourcedConclusion&) = default;
};

struct ReasoningSummary {
  std::uint64_t fact_count = 0;
  std::uint64_t rule_count = 0;
  std::uint64_t defeater_count = 0;
  std::uint64_t superiority_count = 0;
  std::uint64_t source_file_count = 0;
  std::uint64_t definitely_provable = 0;
  std::uint64_t definitely_not_provable = 0;
  std::uint64_t defeasibly_provable = 0;
  std::uint64_t defeasibly_not_provable = 0;
  friend bool operator==(const ReasoningSummary&, const ReasoningSummary&) = default;
};

// Explicit groundings by block key "<source file>:<start line>".
using GroundingMap = std::map<std::string, std::vector<types::ExplicitGrounding>>;

// The file and page of a rule block, whose texts the rules, facts and
// proof sources from there share.
struct BlockPlace {
  SharedText source_file;
  SharedText source_page;
};
// Where a rule of the merged theory came from: its block's place and the
// rule's line in that file.
struct RuleOrigin {
  std::uint32_t place = 0;  // into VaultReasoning::places
  std::uint32_t line = 0;
};
struct RuleSource {
  std::string_view file;
  std::string_view page;
  std::uint32_t line = 0;
};

struct VaultReasoning {
  Theory theory;
  std::vector<SourcedConclusion> conclusions;  // the reasoner's order
  std::vector<SourcedRule> rules;              // order added
  std::vector<SourcedFact> facts;              // order added
  std::vector<types::Diagnostic> diagnostics;  // order produced
  GroundingMap groundings;
  ReasoningSummary summary;
  // The source of each rule of `theory`, by its position in rules(): the
  // last rule added under a label gives its source.
  std::vector<RuleOrigin> origins;
  std::vector<BlockPlace> places;

  // The source of the rule at `position` of theory.rules(); nothing when
  // the theory holds no such rule.
  std::optional<RuleSource> source_at(std::size_t position) const;
  // Whether `rule` is the definition the theory kept under its label (a
  // label defined again replaces the earlier rule).
  bool keeps(const SourcedRule& rule) const;
};

// --- JSON forms --------------------------------------------------------------

struct ConclusionTypeCodec {
  static bool read(json::Reader& r, ConclusionType& out);
  static void write(json::Writer& w, ConclusionType v);
};
struct RuleStrengthCodec {
  static bool read(json::Reader& r, RuleStrength& out);
  static void write(json::Writer& w, RuleStrength v);
};

constexpr auto json_shape(json::Of<ProofSource>) {
  return json::record<ProofSource>("ProofSource", json::field("page", &ProofSource::page),
                                   json::field("path", &ProofSource::path), json::field("line", &ProofSource::line),
                                   json::field("rule_label", &ProofSource::rule_label),
                                   json::field("contribution", &ProofSource::contribution));
}

constexpr auto json_shape(json::Of<SourcedConclusion>) {
  return json::record<SourcedConclusion>(
      "SourcedConclusion", json::field("literal", &SourcedConclusion::literal),
      json::field("conclusion_type", &SourcedConclusion::conclusion_type).as<ConclusionTypeCodec>(),
      json::field("proof_sources", &SourcedConclusion::proof_sources));
}

constexpr auto json_shape(json::Of<ReasoningSummary>) {
  using S = ReasoningSummary;
  return json::record<S>("ReasoningSummary", json::field("fact_count", &S::fact_count),
                         json::field("rule_count", &S::rule_count), json::field("defeater_count", &S::defeater_count),
                         json::field("superiority_count", &S::superiority_count),
                         json::field("source_file_count", &S::source_file_count),
                         json::field("definitely_provable", &S::definitely_provable),
                         json::field("definitely_not_provable", &S::definitely_not_provable),
                         json::field("defeasibly_provable", &S::defeasibly_provable),
                         json::field("defeasibly_not_provable", &S::defeasibly_not_provable));
}

// --- operations ----------------------------------------------------------------

// Where a reasoning over blocks spent its time, step by step.
struct ReasoningSteps {
  std::chrono::nanoseconds parse{0};         // parsing every block
  std::chrono::nanoseconds construction{0};  // merging the blocks into one theory, with its checks
  std::chrono::nanoseconds reasoning{0};     // the reasoner, the conclusions' sources and the counts
};

// The reasoner's failure as an error value, its display text the message.
Error reasoner_error(const torvane::core::ReasonerError& e);

// Merges the blocks, in the given order, into one theory and reasons over
// it. Problems in blocks become diagnostics; the only error is the
// reasoner's failure, "torvane-core reasoning failed" over its cause.
// Labels the parser generated for unlabelled rules are renamed where they
// would meet a label of another block, so every block keeps its own rules.
// With `steps`, the time of each step is added to it.
// `before`, when given, sees the reasoning once its theory, rules and
// facts are in place and before the conclusions are made: a caller may
// take from it what it needs of the rules and drop them.
using BeforeConclusions = std::function<void(VaultReasoning&)>;
Result<VaultReasoning> reason_over_blocks(const std::vector<types::TvlBlock>& blocks, ReasoningSteps* steps = nullptr,
                                          const BeforeConclusions& before = {});

// The reasoning of a theory-cache hit. The cache's rule texts are display
// forms, which do not keep variables, arithmetic, modalities or time
// windows apart, so the theory is assembled from the blocks themselves
// (which the caller has found unchanged against the cache); the
// diagnostics and explicit groundings are the cached ones. Gives the same
// theory and conclusions as `reason_over_blocks` over the same blocks.
Result<VaultReasoning> reason_from_cache(const types::TheoryCache& cache, const std::vector<types::TvlBlock>& blocks,
                                         const BeforeConclusions& before = {});

// The blocks of a scan where they lie, in gather_blocks order: the two
// reasonings above over them, without a copy of every block's text.
using BlockRefs = std::vector<const types::TvlBlock*>;
BlockRefs block_refs(const std::vector<types::ParsedFile>& files);
Result<VaultReasoning> reason_over_blocks(const BlockRefs& blocks, ReasoningSteps* steps,
                                          const BeforeConclusions& before = {});
Result<VaultReasoning> reason_from_cache(const types::TheoryCache& cache, const BlockRefs& blocks,
                                         const BeforeConclusions& before = {});

// A literal rebuilt from its display text: a leading "~" negates, the
// rest (brackets and arguments included) is the predicate name, so the
// literal displays as the text it came from.
Literal literal_from_text(std::string_view text);
std::vector<Literal> literals_from_texts(const std::vector<std::string>& texts);

// The labels of the non-fact rules of `parsed` (parsed from `content`) that
// the parser made up because their statements wrote none, in rule order.
std::vector<std::string> generated_labels(const Theory& parsed, std::string_view content);
// "<label>_<n>" with the smallest n from 2 that `taken` refuses: the name a
// made-up label gets where it would meet a label in use.
std::string fresh_label(const std::string& label, const std::function<bool(const std::string&)>& taken);

// Every rule block of the files, files in order and each file's blocks in
// order.
std::vector<types::TvlBlock> gather_blocks(const std::vector<types::ParsedFile>& files);

// The current block key -> structure hash map of a scan (the freshness
// input of the theory cache).
types::BlockHashMap block_hashes(const std::vector<types::ParsedFile>& files);

// The part of `.skav/theory.json` a cache hit needs: the version, the
// diagnostics and each block's structure hash and explicit groundings; the
// rules, which a hit rebuilds from the blocks, are skipped unread, and the
// file is not read at all while the side file of save_theory_cache still
// names it. Nothing when the file is missing, of another version,
// unreadable or malformed.
std::optional<types::TheoryCache> load_theory_cache_for_reuse(const std::string& vault_root);

// Writes the theory cache, and beside it the small side file that serves
// load_theory_cache_for_reuse while theory.json stays as written here.
Status save_theory_cache(const std::string& vault_root, const types::TheoryCache& cache);

// The same, with the rules handed out by `rules` instead of cache.rules.
Status save_theory_cache(const std::string& vault_root, const types::TheoryCache& cache,
                         const types::CachedRuleSource& rules);

// The rules of the theory cache of a reasoning, one at a time, in the
// theory's order.
void cached_rules(const VaultReasoning& reasoning, const std::function<void(const types::CachedRule&)>& put);
// The theory cache of build_theory_cache without its rules, which
// cached_rules hands out.
types::TheoryCache theory_cache_shell(const VaultReasoning& reasoning, const std::vector<types::ParsedFile>& files,
                                      const std::string& vault_root);

}  // namespace skav::reason
