// The literal sets that `reason require` and `reason why-not` match the
// command line's literal against, and their shared refusal of a literal
// that no rule concludes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "main/report.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::main {

// The display texts of the positive (+D, +d) conclusions.
std::unordered_set<std::string> provable_texts(const reason::VaultReasoning& reasoning);

// The display heads of every rule of the theory, facts included: once
// each, in the theory's rule order (the order suggestions rank ties in).
struct HeadTexts {
  std::vector<std::string> ordered;
  std::unordered_set<std::string> set;
  bool contains(const std::string& text) const { return set.count(text) != 0; }
};
HeadTexts head_texts(const reason::VaultReasoning& reasoning);

// The rules literals are matched against: the vault's rules as written,
// then the ground instances of those with variables, each with its own
// instantiated head and body under the label, strength and source of the
// vault rule it was made from. Without variables, the vault's rules alone.
// The error is the reasoner's grounding failure.
Result<std::vector<reason::SourcedRule>> matchable_rules(const reason::VaultReasoning& reasoning);

// head_texts with the heads of the ground instances among `rules` after
// those of the theory.
HeadTexts head_texts(const reason::VaultReasoning& reasoning, const std::vector<reason::SourcedRule>& rules);

// A literal that no rule has as head: `message` on standard error in table
// mode; in JSON mode {"error", "literal", "suggestions"} on standard
// output; status 1.
Error literal_unknown(OutputMode mode, const std::string& message, const std::string& literal,
                      const std::vector<std::string>& suggestions);

// A message of the command's own on standard error (table mode) or the
// JSON error envelope (JSON mode); status 1.
Error input_error(std::string message);

}  // namespace skav::main
