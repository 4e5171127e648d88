// The one definition of an unresolved conflict between a literal and its
// negation, shared by `reason status` (which counts them) and
// `reason conflicts` (which lists them).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "reason/rows.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::reason {

// An atom A (no leading "~") for which both A and ~A are the head of some
// rule or fact of the vault and the theory does not settle which side wins.
// The pointers refer into the VaultReasoning the conflict was found in.
struct LiteralConflict {
  std::string atom;
  std::vector<const SourcedRule*> positive_rules;  // head A, in `rules` order
  std::vector<const SourcedRule*> negative_rules;  // head ~A
  std::vector<const SourcedFact*> positive_facts;  // literal A, in `facts` order
  std::vector<const SourcedFact*> negative_facts;  // literal ~A
  // The superiority pairs (superior, inferior) that already order a positive
  // rule against a negative one, positive rules outer, negative inner.
  std::vector<std::pair<std::string, std::string>> existing_superiorities;
};

// Every unresolved conflict of the reasoning, sorted by atom (bytewise).
// A pair A / ~A is settled when exactly one side holds a strict rule (facts
// do not count as strict rules here), or when neither side holds a strict
// rule, both sides hold rules, and superiority orders every positive rule
// against every negative one (defeaters included: a defeater that nothing
// beats still blocks). Strict rules on both sides are never settled, since
// superiority does not override strict conclusions.
std::vector<LiteralConflict> unresolved_conflicts(const VaultReasoning& reasoning);

// One rule or fact on either side of a conflict.
struct CompetingRule {
  std::string label;      // empty for a fact
  std::string rule_type;  // "Strict", "Defeasible", "Defeater" or "Fact"
  std::string head;
  std::vector<std::string> body;
  std::string source_page;
  std::string source_file;
  std::uint32_t source_line = 0;
  friend bool operator==(const CompetingRule&, const CompetingRule&) = default;
};
constexpr auto json_shape(json::Of<CompetingRule>) {
  using C = CompetingRule;
  return json::record<C>("CompetingRule", json::field("label", &C::label), json::field("rule_type", &C::rule_type),
                         json::field("head", &C::head), json::field("body", &C::body),
                         json::field("source_page", &C::source_page), json::field("source_file", &C::source_file),
                         json::field("source_line", &C::source_line));
}

// A conflict as `reason conflicts` reports it.
struct RuleConflict {
  std::string literal;
  std::string positive_literal;
  std::string negative_literal;
  // Positive rules, negative rules, positive facts, negative facts.
  std::vector<CompetingRule> competing_rules;
  std::vector<SuperiorityRow> existing_superiorities;
  bool resolved = false;
  // Edits in the rule language's keywords that would settle it.
  std::vector<std::string> suggestions;
  friend bool operator==(const RuleConflict&, const RuleConflict&) = default;
};
constexpr auto json_shape(json::Of<RuleConflict>) {
  using R = RuleConflict;
  return json::record<R>(
      "RuleConflict", json::field("literal", &R::literal), json::field("positive_literal", &R::positive_literal),
      json::field("negative_literal", &R::negative_literal), json::field("competing_rules", &R::competing_rules),
      json::field("existing_superiorities", &R::existing_superiorities), json::field("resolved", &R::resolved),
      json::field("suggestions", &R::suggestions));
}

// Every unresolved conflict as a report, with resolutions when `suggest`.
std::vector<RuleConflict> conflict_reports(const VaultReasoning& reasoning, bool suggest);

}  // namespace skav::reason
