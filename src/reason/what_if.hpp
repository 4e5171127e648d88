// What hypothetical rule-language statements would change: they are added
// to a copy of the vault theory, and the conclusions gained, changed and
// lost are compared. Nothing of the hypothesis is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "reason/vault_reasoning.hpp"
#include "torvane/core/theory.hpp"

namespace skav::reason {

struct WhatIfConclusion {
  std::string literal;
  std::string conclusion_type;
  friend bool operator==(const WhatIfConclusion&, const WhatIfConclusion&) = default;
};
constexpr auto json_shape(json::Of<WhatIfConclusion>) {
  using C = WhatIfConclusion;
  return json::record<C>("WhatIfConclusion", json::field("literal", &C::literal),
                         json::field("conclusion_type", &C::conclusion_type));
}

// A literal whose codes differ: each side's codes joined by ", ".
struct ConclusionChange {
  std::string literal;
  std::string was;
  std::string now;
  friend bool operator==(const ConclusionChange&, const ConclusionChange&) = default;
};
constexpr auto json_shape(json::Of<ConclusionChange>) {
  using C = ConclusionChange;
  return json::record<C>("ConclusionChange", json::field("literal", &C::literal), json::field("was", &C::was),
                         json::field("now", &C::now));
}

// A parsed hypothesis and the text it came from.
struct Hypothesis {
  std::string text;
  Theory theory;
};

// The error is an input error "Hypothetical TVL parse error: <e>".
Result<Hypothesis> parse_hypothesis(std::string text);

struct WhatIf {
  std::string hypothetical_tvl;
  std::vector<WhatIfConclusion> new_conclusions;      // by literal, then code
  std::vector<ConclusionChange> changed_conclusions;  // by literal
  std::vector<WhatIfConclusion> removed_conclusions;  // by literal, then code
  std::uint64_t unchanged_count = 0;
  std::vector<types::Diagnostic> diagnostics;  // the vault reasoning's
};

// The hypothesis added to the vault theory and reasoned over; with `goal`,
// only conclusions of that literal count. A hypothetical fact gets a label
// of its own, so it never replaces a vault fact. The error is the
// reasoner's, under "Hypothetical reasoning failed".
Result<WhatIf> what_if(const VaultReasoning& reasoning, const Hypothesis& hypothesis,
                       const std::optional<std::string>& goal);

}  // namespace skav::reason
