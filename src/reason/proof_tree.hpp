// The vault's form of a reasoner proof tree: each node with its displayed
// literal, how it was derived, the rule that derived it and where in the
// vault that rule or fact is written. Built from an explanation, cut at a
// depth bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "torvane/core/reason/reason.hpp"
#include "torvane/core/theory.hpp"

namespace torvane::core::explanation {
struct ProofNode;
struct Explanation;
}  // namespace torvane::core::explanation
namespace skav::reason {

struct VaultReasoning;

// Where a rule or fact is written.
struct SourceRef {
  std::string page;
  std::string path;  // lossy text of the source file
  std::uint32_t line = 0;
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};
constexpr auto json_shape(json::Of<SourceRef>) {
  return json::record<SourceRef>("SourceRef", json::field("page", &SourceRef::page),
                                 json::field("path", &SourceRef::path), json::field("line", &SourceRef::line));
}

struct ProofTreeRule {
  std::string label;
  std::string rule_type;  // "fact", "strict", "defeasible" or "defeater"
  std::string rule_text;
  friend bool operator==(const ProofTreeRule&, const ProofTreeRule&) = default;
};
constexpr auto json_shape(json::Of<ProofTreeRule>) {
  return json::record<ProofTreeRule>("ProofTreeRule", json::field("label", &ProofTreeRule::label),
                                     json::field("rule_type", &ProofTreeRule::rule_type),
                                     json::field("rule_text", &ProofTreeRule::rule_text));
}

// Why a node's body stops short of its premises: the depth asked for, the
// bound on the nodes of one tree, or the bound on its steps from the root.
inline constexpr std::string_view kCutDepth = "depth";
inline constexpr std::string_view kCutNodes = "node_limit";
inline constexpr std::string_view kCutSteps = "step_limit";

struct ProofTreeNode {
  std::string literal;
  std::string derivation;  // "definite" or "defeasible"
  std::optional<SourceRef> source;
  std::optional<ProofTreeRule> rule;
  std::vector<ProofTreeNode> body;
  // Set when premises of the node were left out; one of the kCut texts.
  std::optional<std::string> cut;
  friend bool operator==(const ProofTreeNode&, const ProofTreeNode&) = default;
};
constexpr auto json_shape(json::Of<ProofTreeNode>) {
  return json::record<ProofTreeNode>(
      "ProofTreeNode", json::field("literal", &ProofTreeNode::literal),
      json::field("derivation", &ProofTreeNode::derivation), json::field("source", &ProofTreeNode::source),
      json::field("rule", &ProofTreeNode::rule), json::field("body", &ProofTreeNode::body),
      json::field("cut", &ProofTreeNode::cut).omit_if_none());
}

// The bounds of one printed tree. Shared sub-proofs are printed once per
// place they are used, so a tree can be far larger than the proof graph
// behind it; the node bound keeps it printable, the step bound keeps every
// recursion over it (printers, JSON) shallow.
struct ProofTreeBounds {
  std::uint64_t max_depth = 10;
  std::uint64_t max_nodes = 10000;
  std::uint64_t max_steps = 1000;
};

// The theory explanations run over: the vault theory itself, or, when
// rules have variables, its ground instances (named like "r1_3", each
// remembering the vault rule it was made from).
struct ExplainTheory {
  const torvane::core::Theory* vault = nullptr;
  std::optional<torvane::core::Theory> ground;
  const torvane::core::Theory& theory() const { return ground ? *ground : *vault; }
};
// The error is the reasoner's, under "Explanation engine failed".
Result<ExplainTheory> explain_theory(const VaultReasoning& reasoning);

// The proof tree of the literal written as `literal_text` (the rule head
// or fact of the theory whose display text it is, else an atom of that
// whole text; a leading "~" negates) over a proof graph of
// `over.theory()`, built breadth first to the bounds, so that its cost
// follows the nodes it holds. Ground instances are named by the vault rule
// they were made from, keeping their instantiated text.
// A premise already on the path from the root is left out (the cycle
// guard of explanations). Nothing when the literal has no positive
// conclusion; `proof_tree` is absent when its conclusion names no rule.
struct BoundedExplanation {
  torvane::core::ConclusionType conclusion_type = torvane::core::ConclusionType::DefinitelyProvable;
  std::optional<ProofTreeNode> proof_tree;
};
Result<std::optional<BoundedExplanation>> explain_bounded(const VaultReasoning& reasoning, const ExplainTheory& over,
                                                          std::string_view literal_text, const ProofTreeBounds& bounds);

// The tree of one explanation node over the reasoning it was computed from.
// Rules are located by label in `reasoning.rules` (the one the theory
// kept), facts (`__fact_<n>` labels) by their displayed literal in
// `reasoning.facts`.
// Children are built while `depth < max_depth`; a node without a rule has
// no children whatever the bound.
ProofTreeNode build_proof_tree(const torvane::core::explanation::ProofNode& node, const VaultReasoning& reasoning,
                               std::uint64_t depth, std::uint64_t max_depth);

}  // namespace skav::reason
