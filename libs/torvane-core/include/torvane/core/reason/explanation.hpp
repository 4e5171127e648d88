#pragma once
// Proof trees: why a literal is provable, rule by rule down to the facts.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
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

// The proofs of one reasoning run as a graph: each positively concluded
// literal is one node, proved by the rule of its first positive conclusion,
// and a node's premises are worked out the first time they are asked for.
// A sub-proof that several rules share is one node, so a caller walking the
// proofs to a bound pays only for the nodes it visits. The premises of a
// node are those explain gives it, except that a premise already on the
// caller's path is the caller's to skip (explain's cycle guard).
class ProofGraph {
 public:
  using NodeId = std::uint32_t;
  struct Premise {
    NodeId node;
    Literal literal;  // the body literal as asked for, its bindings substituted
  };

  // Reasons over the theory once; the theory must outlive the graph.
  static tl::expected<ProofGraph, ReasonerError> build(const Theory& theory);
  ProofGraph(ProofGraph&&) noexcept;
  ProofGraph& operator=(ProofGraph&&) noexcept;
  ~ProofGraph();

  // The node of the literal's first positive conclusion (compared as
  // Literal::eq does), or nothing.
  std::optional<NodeId> find(const Literal& literal) const;
  const Conclusion& conclusion(NodeId node) const;
  // The rule the conclusion names, when the theory holds it; a node
  // without one has no premises.
  const Rule* rule(NodeId node) const;
  // The premises in body order, each a node with a rule.
  std::span<const Premise> premises(NodeId node);

 private:
  struct State;
  explicit ProofGraph(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// An indented text of a proof tree, one node per line, for display.
std::string render(const ProofNode& node);

}  // namespace torvane::core::explanation
