// What would make a literal provable: for each rule that concludes it, the
// facts that would have to be asserted, found by a breadth-first walk
// backwards through the rules that conclude the missing body literals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "reason/analysis.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::reason {

struct RequiredFact {
  std::string literal;
  std::string reason;
  std::string needed_by_rule;
  std::string needed_in_page;
  friend bool operator==(const RequiredFact&, const RequiredFact&) = default;
};
constexpr auto json_shape(json::Of<RequiredFact>) {
  using F = RequiredFact;
  return json::record<F>("RequiredFact", json::field("literal", &F::literal), json::field("reason", &F::reason),
                         json::field("needed_by_rule", &F::needed_by_rule),
                         json::field("needed_in_page", &F::needed_in_page));
}

struct RequireSolution {
  std::vector<RequiredFact> required_facts;
  std::string via_rule;
  std::string rule_text;
  std::string source_page;
  std::string source_file;
  std::uint32_t source_line = 0;
  std::optional<std::string> note;
  friend bool operator==(const RequireSolution&, const RequireSolution&) = default;
};
constexpr auto json_shape(json::Of<RequireSolution>) {
  using S = RequireSolution;
  return json::record<S>("RequireSolution", json::field("required_facts", &S::required_facts),
                         json::field("via_rule", &S::via_rule), json::field("rule_text", &S::rule_text),
                         json::field("source_page", &S::source_page), json::field("source_file", &S::source_file),
                         json::field("source_line", &S::source_line), json::field("note", &S::note).omit_if_none());
}

struct RequireQuery {
  std::string literal;                // display text
  std::uint64_t max_solutions = 0;    // solutions kept, fewest required facts first
  std::optional<std::string> assume;  // rule-language text whose facts count as provable
};

struct Requirements {
  std::string literal;
  std::string status;                  // "already_provable" or "requirements_found"
  std::optional<std::string> message;  // for "already_provable"
  std::vector<RequireSolution> solutions;
  std::vector<std::string> assumed;  // the assumed facts, once each, in order
};

// The requirements of `query.literal`. An assumption that does not parse is
// an input error "--assume TVL parse error: <e>"; a literal that is not
// provable and that no rule has as head is NotFound, "No rules found with
// '<l>' as head — cannot determine requirements", or with suggestions "No
// rules found with '<l>' as head. Did you mean: <s1>, <s2>?"; other errors
// are the reasoner's grounding failure.
AnalysisResult<Requirements> requirements(const VaultReasoning& reasoning, const RequireQuery& query);

}  // namespace skav::reason
