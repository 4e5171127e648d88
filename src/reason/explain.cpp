/*
 * Answers why a literal holds, or why it does not. The theory to explain over is built first and a
 * bounded proof is sought in it; a proof found becomes the answer with its tree. Without one, the
 * answer is put together from the recorded conclusions for the literal and the rules that conclude
 * its complement. A literal that no conclusion mentions becomes an error carrying similar known
 * literals.
 */
#include "reason/explain.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "reason/matching.hpp"
#include "reason/suggest.hpp"

namespace skav::reason {

namespace {

namespace tc = torvane::core;

LiteralExplanation explained(BoundedExplanation e, const std::string& literal) {
  LiteralExplanation r;
  r.literal = literal;
  r.conclusion_type = std::string(conclusion_code(e.conclusion_type));
  r.proof_tree = std::move(e.proof_tree);
  // The reasoner records neither resolved conflicts nor blocked
  // alternatives in its explanations: both lists stay empty.
  return r;
}

// Removes or adds a single tilde: "~x" gives "x" and "x" gives "~x".
std::string complement_of(std::string_view literal) {
  if (literal.starts_with('~')) return std::string(literal.substr(1));
  return "~" + std::string(literal);
}

// The chain length matters only for -d: a length of 2 gives "defeated by 2 rule(s)", while 0 says
// that no undefeated chain exists. Tags other than -D and -d fall through to the plain last
// sentence.
std::string not_provable_sentence(std::string_view q, std::string_view tag, std::size_t chain) {
  if (tag == "-D") return fmt::format("'{}' is definitely not provable (-D): no strict proof chain exists", q);
  if (tag == "-d") {
    if (chain > 0) return fmt::format("'{}' is defeasibly not provable (-d): defeated by {} rule(s)", q, chain);
    return fmt::format("'{}' is defeasibly not provable (-d): no undefeated defeasible proof chain exists", q);
  }
  return fmt::format("'{}' holds as {}", q, tag);
}

// A literal may have several conclusions, so each text is offered once to the similarity search,
// in order of first appearance.
AnalysisError literal_not_found(const std::string& literal, const VaultReasoning& reasoning) {
  std::vector<std::string> candidates;
  std::unordered_set<std::string_view> seen;
  for (const auto& c : reasoning.conclusions)
    if (seen.insert(c.literal).second) candidates.push_back(c.literal);
  std::vector<std::string> suggestions = suggest_similar(literal, candidates);
  std::string message = suggestions.empty() ? fmt::format("Literal '{}' not found in any conclusion", literal)
                                            : fmt::format("Literal '{}' not found. Did you mean: {}?", literal,
                                                          fmt::join(suggestions, ", "));
  return unknown_literal(std::move(message), std::move(suggestions));
}

// The vault rules whose head is `complement`: as written, or through a
// ground instance when the rule has variables (then shown instantiated).
std::vector<DefeatChainEntry> defeat_chain(const std::string& complement, const VaultReasoning& reasoning,
                                           const ExplainTheory& over) {
  // Keyed by the label of the source rule. Where several ground instances of one rule conclude the
  // complement, emplace keeps the first, so the rule appears once in the chain.
  std::unordered_map<std::string, const tc::Rule*> instance_of;
  if (over.ground)
    for (const tc::Rule& g : over.ground->rules())
      if (g.source_label() && g.head().to_string() == complement) instance_of.emplace(*g.source_label(), &g);
  std::vector<SourcedRule> instances;  // the ground instances, as rules of the vault
  std::vector<const SourcedRule*> concluding;
  // The list below takes pointers to these elements, so the vector must not reallocate. Each rule
  // adds at most one instance, which makes this capacity enough.
  instances.reserve(reasoning.rules.size());
  for (const auto& rule : reasoning.rules) {
    if (!reasoning.keeps(rule)) continue;
    // Tested before the instances, so a rule that matches as written is listed in that form and
    // not a second time through its instance.
    if (rule.head.to_string() == complement) {
      concluding.push_back(&rule);
    } else if (auto it = instance_of.find(rule.label); it != instance_of.end()) {
      concluding.push_back(&instances.emplace_back(as_instance(rule, *it->second)));
    }
  }
  std::vector<DefeatChainEntry> chain;
  for (ExplainRuleRow& row : explain_rule_rows(concluding))
    chain.push_back({std::move(row.label), std::move(row.rule_type), std::move(row.head), std::move(row.body),
                     SourceRef{std::move(row.source_page), std::move(row.source_file), row.source_line}});
  return chain;
}

AnalysisResult<ExplainAnswer> not_provable(const std::string& q, const VaultReasoning& reasoning,
                                           const ExplainTheory& over) {
  // The first conclusion for the literal is the fallback, and a -d one replaces it wherever it
  // stands: with -D recorded before -d, the answer is -d.
  const SourcedConclusion* chosen = nullptr;
  for (const auto& c : reasoning.conclusions) {
    if (c.literal != q) continue;
    if (!chosen) chosen = &c;
    if (c.conclusion_type == tc::ConclusionType::DefeasiblyNotProvable) {
      chosen = &c;
      break;
    }
  }
  // Still null only when no conclusion names the literal, which is the unknown-literal case.
  if (!chosen) return refuse(literal_not_found(q, reasoning));

  NotProvableExplanation r;
  r.literal = q;
  r.conclusion_type = std::string(conclusion_code(chosen->conclusion_type));
  for (const auto& s : chosen->proof_sources) r.sources.push_back({s.page, text::decode_lossy(s.path.str()), s.line});
  // Must be filled before the sentence is made, since its length is the number of rules quoted
  // there.
  r.defeat_chain = defeat_chain(complement_of(q), reasoning, over);
  r.explanation = not_provable_sentence(q, r.conclusion_type, r.defeat_chain.size());
  return r;
}

}  // namespace

// Three outcomes are kept apart: an error from either step is passed on, an empty explanation
// leads to the account of why the literal is not provable, and a present one is returned as a
// proof.
AnalysisResult<ExplainAnswer> explain_literal(const VaultReasoning& reasoning, const std::string& literal,
                                              const ProofTreeBounds& bounds) {
  auto over = explain_theory(reasoning);
  if (!over) return fail(std::move(over.error()));
  auto explanation = explain_bounded(reasoning, *over, literal, bounds);
  if (!explanation) return fail(std::move(explanation.error()));
  // The theory built above is handed on, so the defeat chain draws its ground instances from the
  // same theory the proof was sought in.
  if (!*explanation) return not_provable(literal, reasoning, *over);
  return explained(std::move(**explanation), literal);
}

// Sets the depth alone and leaves the other bounds at their defaults.
AnalysisResult<ExplainAnswer> explain_literal(const VaultReasoning& reasoning, const std::string& literal,
                                              std::uint64_t max_depth) {
  return explain_literal(reasoning, literal, ProofTreeBounds{.max_depth = max_depth});
}

}  // namespace skav::reason
