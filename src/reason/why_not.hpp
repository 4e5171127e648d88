// Why a literal is not provable: every rule that could conclude it, with
// what blocks each one (a body literal that does not hold, a defeater or a
// superior rule of the complement), and where it is asserted as a fact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "reason/analysis.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::reason {

struct SourceLocation {
  std::string page;
  std::string path;
  std::uint32_t line = 0;
  std::optional<std::string> rule_label;  // none for a fact
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};
constexpr auto json_shape(json::Of<SourceLocation>) {
  using L = SourceLocation;
  return json::record<L>("SourceLocation", json::field("page", &L::page), json::field("path", &L::path),
                         json::field("line", &L::line), json::field("rule_label", &L::rule_label));
}

struct Blocker {
  std::string blocker_type;  // "failed_body" or "defeated"
  std::string literal;
  std::string explanation;
  std::vector<SourceLocation> sources;
  friend bool operator==(const Blocker&, const Blocker&) = default;
};
constexpr auto json_shape(json::Of<Blocker>) {
  using B = Blocker;
  return json::record<B>("Blocker", json::field("blocker_type", &B::blocker_type), json::field("literal", &B::literal),
                         json::field("explanation", &B::explanation), json::field("sources", &B::sources));
}

struct CandidateRule {
  std::string rule_label;
  std::string rule_type;  // "Strict", "Defeasible", "Defeater"
  std::string rule_text;
  SourceLocation source;
  std::vector<Blocker> blockers;
  friend bool operator==(const CandidateRule&, const CandidateRule&) = default;
};
constexpr auto json_shape(json::Of<CandidateRule>) {
  using C = CandidateRule;
  return json::record<C>("CandidateRule", json::field("rule_label", &C::rule_label),
                         json::field("rule_type", &C::rule_type), json::field("rule_text", &C::rule_text),
                         json::field("source", &C::source), json::field("blockers", &C::blockers));
}

struct WhyNot {
  std::string literal;
  std::string conclusion;  // the first conclusion's code, or "none"
  std::vector<CandidateRule> candidate_rules;
  bool is_fact = false;
  std::vector<SourceLocation> fact_sources;
};

// The analysis of `literal` (a display text). A literal that no rule or
// fact has as head is NotFound, "Literal '<l>' not found in theory", or
// with suggestions "... not found in theory. Did you mean: <s1>, <s2>?"; a
// provable one is a Conflict, "Literal '<l>' IS provable. Use 'skav reason
// explain <l>' instead."; other errors are the reasoner's grounding failure.
AnalysisResult<WhyNot> why_not(const VaultReasoning& reasoning, const std::string& literal);

}  // namespace skav::reason
