#include "reason/proof_tree.hpp"

#include <string_view>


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
  return SourceRef{s.source_page, text::decode_lossy(s.source_file), s.source_line};
}

std::optional<SourceRef> locate(std::string_view label, const VaultReasoning& reasoning) {
  for (const auto& r : reasoning.rules)
    if (r.label == label) return source_of(r);
  constexpr std::string_view kFactPrefix = "__fact_";
  if (label.size() < kFactPrefix.size() || label.substr(0, kFactPrefix.size()) != kFactPrefix) return std::nullopt;
  if (reasoning.theory.rule_count() == 0) return std::nullopt;
  const tc::Rule* fact = reasoning.theory.rule_by_label(label);
  if (!fact) return std::nullopt;
  const std::string text = fact->head().to_string();
  for (const auto& f : reasoning.facts)
    if (f.literal.to_string() == text) return source_of(f);
  return std::nullopt;
}

Error engine_error(const tc::ReasonerError& e) { return Error(e.display()).context("Explanation engine failed"); }

// The head whose display text is `text`, so that arguments, modalities and
// the like match as the reasoner sees them; else the whole text as an atom.
tc::Literal query_literal(const tc::Theory& theory, std::string_view text) {
  for (const tc::Rule& r : theory.rules())
    if (r.head().to_string() == text) return r.head();
  const bool negated = text.starts_with('~');
  return tc::make_literal(negated ? text.substr(1) : text, negated, std::nullopt, {});
}

// Ground instances carry labels the vault never wrote ("r1_3"): name each
// by the rule it was made from, keeping its own instantiated text.
void name_by_source(tc::explanation::ProofNode& node, const tc::Theory& ground) {
  if (!node.rule) return;
  tc::explanation::RuleApplication& app = *node.rule;
  if (const tc::Rule* r = ground.rule_by_label(app.label); r && r->source_label()) {
    tc::Rule named = *r;
    named.label = *r->source_label();
    app.text = named.to_tvl();
    app.label = named.label;
  }
  for (auto& child : app.children) name_by_source(child, ground);
}

}  // namespace

std::string ExplainTheory::vault_label(const std::string& label) const {
  if (!ground) return label;
  const tc::Rule* r = ground->rule_by_label(label);
  return r && r->source_label() ? *r->source_label() : label;
}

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

Result<std::optional<tc::explanation::Explanation>> explain_in_vault(const ExplainTheory& over,
                                                                      std::string_view literal_text) {
  const tc::Theory& theory = over.theory();
  tc::explanation::VisitedSet visited;
  auto explained = tc::explanation::explain(theory, query_literal(theory, literal_text), visited);
  if (!explained) return fail(engine_error(explained.error()));
  if (*explained && over.ground) {
    tc::explanation::Explanation& e = **explained;
    if (e.proof_tree) name_by_source(*e.proof_tree, theory);
    for (auto& c : e.conflicts_resolved) {
      c.winner = over.vault_label(c.winner);
      c.loser = over.vault_label(c.loser);
    }
    for (auto& b : e.blocked_alternatives) b.label = over.vault_label(b.label);
  }
  return std::move(*explained);
}

ProofTreeNode build_proof_tree(const tc::explanation::ProofNode& node, const VaultReasoning& reasoning,
                               std::uint64_t depth, std::uint64_t max_depth) {
  ProofTreeNode out;
  out.literal = node.literal.to_string();
  out.derivation = node.defeasible ? "defeasible" : "definite";
  if (!node.rule) return out;
  const tc::explanation::RuleApplication& app = *node.rule;
  out.source = locate(app.label, reasoning);
  out.rule = ProofTreeRule{app.label, std::string(rule_type_name(app.kind)), app.text};
  if (depth < max_depth) {
    out.body.reserve(app.children.size());
    for (const auto& child : app.children) out.body.push_back(build_proof_tree(child, reasoning, depth + 1, max_depth));
  }
  return out;
}

}  // namespace skav::reason
