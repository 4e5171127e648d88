// The literal sets that `require` and `why-not` match a literal against:
// what is provable, what some rule concludes, and the rules themselves with
// their ground instances.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::reason {

// The display texts of the positive (+D, +d) conclusions.
std::unordered_set<std::string> provable_texts(const VaultReasoning& reasoning);

// The display heads of every rule of the theory, facts included: once
// each, in the theory's rule order (the order suggestions rank ties in).
struct HeadTexts {
  std::vector<std::string> ordered;
  std::unordered_set<std::string> set;
  bool contains(const std::string& text) const { return set.count(text) != 0; }
};
HeadTexts head_texts(const VaultReasoning& reasoning);

// The rules literals are matched against: the vault's rules as written,
// then the ground instances of those with variables, each with its own
// instantiated head and body under the label, strength and source of the
// vault rule it was made from. Without variables, the vault's rules alone.
// The error is the reasoner's grounding failure.
Result<std::vector<SourcedRule>> matchable_rules(const VaultReasoning& reasoning);

// The vault rule `rule` as its ground instance `ground`: the instance's
// head and literal body under the rule's label, strength and source.
SourcedRule as_instance(const SourcedRule& rule, const torvane::core::Rule& ground);

// head_texts with the heads of the ground instances among `rules` after
// those of the theory.
HeadTexts head_texts(const VaultReasoning& reasoning, const std::vector<SourcedRule>& rules);

}  // namespace skav::reason
