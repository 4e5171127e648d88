#include "reason/proof_tree.hpp"

#include <string_view>
#include <unordered_map>

#include "base/text/utf8.hpp"
#include "reason/vault_reasoning.hpp"
#include "torvane/core/reason/explanation.hpp"
#include "torvane/core/reason/pipeline.hpp"

namespace skav::reason {

namespace {

namespace tc = torvane::core;

std::string_view rule_type_name(tc::RuleKind kind) {
  switch (kind) {
    case tc::RuleKind::Fact: return "fact";
    case tc::RuleKind::Strict: return "strict";
    case tc::RuleKind::Defeasible: return "defeasible";
    case tc::RuleKind::Defeater: return "defeater";
  }
  return "fact";
}

template <class Sourced>
SourceRef source_of(const Sourced& s) {
  return SourceRef{s.source_page, text::decode_lossy(s.source_file.str()), s.source_line};
}

// Where a label is written: a rule where the theory took the definition it
// kept (a label defined twice keeps the later one), a
// generated fact label through its literal's first entry in `facts`. The
// lookups are indexed on first use, so a tree costs one pass over the
// vault's rules however many nodes it has.
class SourceIndex {
 public:
  explicit SourceIndex(const VaultReasoning& r) : r_(r) {}

  std::optional<SourceRef> locate(std::string_view label) {
    if (!rules_) {
      rules_.emplace();
      rules_->reserve(r_.rules.size());
      for (const auto& r : r_.rules)
        if (r_.keeps(r)) rules_->try_emplace(r.label, &r);
    }
    if (auto it = rules_->find(label); it != rules_->end()) return source_of(*it->second);
    constexpr std::string_view kFactPrefix = "__fact_";
    if (!label.starts_with(kFactPrefix) || r_.theory.rule_count() == 0) return std::nullopt;
    const tc::Rule* fact = r_.theory.rule_by_label(label);
    if (!fact) return std::nullopt;
    if (!facts_) {
      facts_.emplace();
      facts_->reserve(r_.facts.size());
      for (const auto& f : r_.facts) facts_->try_emplace(f.literal.to_string(), &f);
    }
    if (auto it = facts_->find(fact->head().to_string()); it != facts_->end()) return source_of(*it->second);
    return std::nullopt;
  }

 private:
  const VaultReasoning& r_;
  std::optional<std::unordered_map<std::string_view, const SourcedRule*>> rules_;
  std::optional<std::unordered_map<std::string, const SourcedFact*>> facts_;
};

Error engine_error(const tc::ReasonerError& e) { return reasoner_error(e).context("Explanation engine failed"); }

// The head whose display text is `text`, so that arguments, modalities and
// the like match as the reasoner sees them; else the whole text as an atom.
tc::Literal query_literal(const tc::Theory& theory, std::string_view text) {
  for (const tc::Rule& r : theory.rules())
    if (text.find(r.head().name()) != std::string_view::npos && r.head().to_string() == text) return r.head();
  const bool negated = text.starts_with('~');
  return tc::make_literal(negated ? text.substr(1) : text, negated, std::nullopt, {});
}

}  // namespace

Result<ExplainTheory> explain_theory(const VaultReasoning& reasoning) {
  ExplainTheory out;
  out.vault = &reasoning.theory;
  const tc::ReasonConfig config{};
  if (!tc::pipeline::leaves_unchanged(reasoning.theory, config)) {
    auto run = tc::pipeline::run(reasoning.theory, config);
    if (!run) return fail(engine_error(run.error()));
    out.ground.emplace(std::move(run->theory));
  }
  return out;
}

namespace {

ProofTreeNode tree_node(const tc::explanation::ProofNode& node, SourceIndex& sources, std::uint64_t depth,
                        std::uint64_t max_depth) {
  ProofTreeNode out;
  out.literal = node.literal.to_string();
  out.derivation = node.defeasible ? "defeasible" : "definite";
  if (!node.rule) return out;
  const tc::explanation::RuleApplication& app = *node.rule;
  out.source = sources.locate(app.label);
  out.rule = ProofTreeRule{app.label, std::string(rule_type_name(app.kind)), app.text};
  if (depth < max_depth) {
    out.body.reserve(app.children.size());
    for (const auto& child : app.children) out.body.push_back(tree_node(child, sources, depth + 1, max_depth));
  }
  return out;
}

using tc::explanation::ProofGraph;

// One node of a bounded tree, its rule named as the vault wrote it (a
// ground instance by the rule it was made from, with its own text).
ProofTreeNode graph_node(const tc::Literal& asked, const tc::Conclusion& c, const tc::Rule& rule,
                         SourceIndex& sources) {
  ProofTreeNode out;
  out.literal = asked.to_string();
  out.derivation = c.conclusion_type == tc::ConclusionType::DefeasiblyProvable ? "defeasible" : "definite";
  std::string label = rule.label, text;
  if (rule.source_label()) {
    tc::Rule named = rule;
    named.label = *rule.source_label();
    text = named.to_tvl();
    label = named.label;
  } else {
    text = rule.to_tvl();
  }
  out.source = sources.locate(label);
  out.rule = ProofTreeRule{std::move(label), std::string(rule_type_name(rule.kind)), std::move(text)};
  return out;
}

ProofTreeNode bounded_tree(ProofGraph& graph, ProofGraph::NodeId root, const tc::Literal& asked, SourceIndex& sources,
                           const ProofTreeBounds& bounds) {
  ProofTreeNode tree = graph_node(asked, graph.conclusion(root), *graph.rule(root), sources);
  // Breadth first, so that a tree cut by the node bound is complete down to
  // the level where it stops. Each body is reserved before it is filled, so
  // the pointers into it stay valid.
  struct Item {
    ProofTreeNode* out;
    ProofGraph::NodeId node;
    std::uint64_t depth;
    std::size_t parent;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<Item> items{{&tree, root, 0, kNone}};
  std::uint64_t nodes = 1;
  auto on_path = [&](std::size_t at, ProofGraph::NodeId node) {
    for (; at != kNone; at = items[at].parent)
      if (items[at].node == node) return true;
    return false;
  };
  std::vector<const ProofGraph::Premise*> open;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Item item = items[k];
    open.clear();
    for (const auto& p : graph.premises(item.node))
      if (!on_path(k, p.node)) open.push_back(&p);
    if (open.empty()) continue;
    if (item.depth >= bounds.max_depth) {
      item.out->cut = std::string(kCutDepth);
      continue;
    }
    if (item.depth >= bounds.max_steps) {
      item.out->cut = std::string(kCutSteps);
      continue;
    }
    item.out->body.reserve(open.size());
    for (const ProofGraph::Premise* p : open) {
      if (nodes >= bounds.max_nodes) {
        item.out->cut = std::string(kCutNodes);
        break;
      }
      ProofTreeNode& child =
          item.out->body.emplace_back(graph_node(p->literal, graph.conclusion(p->node), *graph.rule(p->node), sources));
      ++nodes;
      items.push_back({&child, p->node, item.depth + 1, k});
    }
  }
  return tree;
}

}  // namespace

Result<std::optional<BoundedExplanation>> explain_bounded(const VaultReasoning& reasoning, const ExplainTheory& over,
                                                          std::string_view literal_text,
                                                          const ProofTreeBounds& bounds) {
  const tc::Theory& theory = over.theory();
  auto graph = ProofGraph::build(theory);
  if (!graph) return fail(engine_error(graph.error()));
  const tc::Literal asked = query_literal(theory, literal_text);
  const auto root = graph->find(asked);
  if (!root) return std::optional<BoundedExplanation>();
  BoundedExplanation out;
  out.conclusion_type = graph->conclusion(*root).conclusion_type;
  if (graph->rule(*root)) {
    SourceIndex sources(reasoning);
    out.proof_tree = bounded_tree(*graph, *root, asked, sources, bounds);
  }
  return std::optional<BoundedExplanation>(std::move(out));
}

ProofTreeNode build_proof_tree(const tc::explanation::ProofNode& node, const VaultReasoning& reasoning,
                               std::uint64_t depth, std::uint64_t max_depth) {
  SourceIndex sources(reasoning);
  return tree_node(node, sources, depth, max_depth);
}

}  // namespace skav::reason
