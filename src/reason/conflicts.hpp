// The one definition of an unresolved conflict between a literal and its
// negation, shared by `reason status` (which counts them) and
// `reason conflicts` (which lists them).
#pragma once

#include <string>
#include <utility>
#include <vector>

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

}  // namespace skav::reason
