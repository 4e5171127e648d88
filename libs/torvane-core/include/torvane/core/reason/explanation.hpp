#pragma once
// Proof trees: why a literal is provable, rule by rule down to the facts.
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "torvane/core/reason/reason.hpp"

namespace torvane::core::explanation {

// Room for a conflict and how it was resolved; nothing fills these yet.
struct ResolvedConflict {
  Literal literal;
  std::string winner, loser;
  ResolutionReason reason = ResolutionReason::Superiority;
  friend bool operator==(const ResolvedConflict&, const ResolvedConflict&) = default;
};
struct BlockedAlternative {
  std::string label;
  DefeatReason reason = DefeatReason::Superiority;
  friend bool operator==(const BlockedAlternative&, const BlockedAlternative&) = default;
};

struct ProofNode;

struct RuleApplication {
  std::string label;
  std::string text;  // the rule's TVL form
  std::vector<ProofNode> children;
  RuleKind kind = RuleKind::Fact;
  std::optional<std::string> note;
  std::map<std::string, std::string> attributes;
};

struct ProofNode {
  Literal literal;
  std::vector<ResolvedConflict> conflicts_resolved;
  std::vector<BlockedAlternative> blocked_alternatives;
  std::optional<RuleApplication> rule;
  bool defeasible = false;
};

struct Explanation {
  Literal literal;
  ConclusionType conclusion_type = ConclusionType::DefinitelyProvable;
  std::optional<ProofNode> proof_tree;
  std::vector<ResolvedConflict> conflicts_resolved;
  std::vector<BlockedAlternative> blocked_alternatives;
};

// The short forms of the literals being explained on the current path.
using VisitedSet = std::unordered_set<std::string>;

// Proof trees deeper than this are refused with a reasoning error rather
// than exhausting the stack.
inline constexpr std::size_t kMaxProofDepth = 1000;

tl::expected<std::optional<Explanation>, ReasonerError> explain(const Theory& theory, const Literal& literal,
                                                                VisitedSet& visited);
tl::expected<std::optional<Explanation>, ReasonerError> explain_literal(const Theory& theory, const Literal& literal);

// An indented text of a proof tree, one node per line, for display.
std::string render(const ProofNode& node);

}  // namespace torvane::core::explanation
