// Why a literal holds: its proof tree, with the rules and facts located in
// the vault, the conflicts settled on the way and the alternatives that
// lost. For a literal without a positive proof: its negative conclusion,
// where it is stated and the rules that defeat it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "reason/analysis.hpp"
#include "reason/proof_tree.hpp"
#include "reason/rows.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::reason {

// A literal with a positive conclusion.
struct LiteralExplanation {
  std::string literal;
  std::string conclusion_type;  // "+D" or "+d"
  std::optional<ProofTreeNode> proof_tree;
  std::vector<ResolvedConflictRow> conflicts_resolved;
  std::vector<BlockedAlternativeRow> blocked_alternatives;
};

// A rule concluding the complement of a literal without a positive proof:
// the rule as written, or, when it has variables, the ground instance that
// concludes it.
struct DefeatChainEntry {
  std::string rule_label;
  std::string rule_type;  // "Strict", "Defeasible", "Defeater"
  std::string head;
  std::vector<std::string> body;
  SourceRef source;
  friend bool operator==(const DefeatChainEntry&, const DefeatChainEntry&) = default;
};
constexpr auto json_shape(json::Of<DefeatChainEntry>) {
  using D = DefeatChainEntry;
  return json::record<D>("DefeatChainEntry", json::field("rule_label", &D::rule_label),
                         json::field("rule_type", &D::rule_type), json::field("head", &D::head),
                         json::field("body", &D::body), json::field("source", &D::source));
}

struct NotProvableExplanation {
  std::string literal;
  std::string conclusion_type;  // of the chosen conclusion: "-d" when there is one
  std::string explanation;      // one sentence
  std::vector<SourceRef> sources;
  std::vector<DefeatChainEntry> defeat_chain;
};
constexpr auto json_shape(json::Of<NotProvableExplanation>) {
  using N = NotProvableExplanation;
  return json::record<N>("NotProvableReport", json::field("literal", &N::literal),
                         json::field("conclusion_type", &N::conclusion_type),
                         json::field("explanation", &N::explanation), json::field("sources", &N::sources),
                         json::field("defeat_chain", &N::defeat_chain));
}

using ExplainAnswer = std::variant<LiteralExplanation, NotProvableExplanation>;

// The explanation of `literal` (a display text; a leading "~" negates),
// its proof tree within `bounds`, each cut marked on the node it cut. A literal that no conclusion
// names is NotFound, "Literal '<l>' not found in any conclusion", or with
// suggestions "Literal '<l>' not found. Did you mean: <s1>, <s2>?"; other
// errors are the reasoner's, under "Explanation engine failed".
AnalysisResult<ExplainAnswer> explain_literal(const VaultReasoning& reasoning, const std::string& literal,
                                              const ProofTreeBounds& bounds);
// The same with the default node and step bounds.
AnalysisResult<ExplainAnswer> explain_literal(const VaultReasoning& reasoning, const std::string& literal,
                                              std::uint64_t max_depth);

}  // namespace skav::reason
