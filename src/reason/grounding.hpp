// Freshness of a conclusion's proof source: whether the prose that grounded
// its rule block when the theory was last built is still the same.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "reason/vault_reasoning.hpp"
#include "types/cache.hpp"
#include "types/page.hpp"

namespace skav::reason {

struct GroundingStatus {
  std::string type = "section";  // "section" or "explicit"
  std::optional<std::string> section_heading;
  std::optional<std::vector<std::string>> source_refs;
  std::optional<bool> fresh;  // none: nothing to compare against
  std::optional<std::string> warning;
  friend bool operator==(const GroundingStatus&, const GroundingStatus&) = default;
};
constexpr auto json_shape(json::Of<GroundingStatus>) {
  using G = GroundingStatus;
  return json::record<G>("GroundingStatus", json::field("type", &G::type),
                         json::field("section_heading", &G::section_heading).omit_if_none(),
                         json::field("source_refs", &G::source_refs).omit_if_none(), json::field("fresh", &G::fresh),
                         json::field("warning", &G::warning).omit_if_none());
}

// The grounding of the rule block holding `source` (the first block of the
// source's file whose lines contain the source line), judged against the
// block's record in `cache`. Reads only; never fails.
GroundingStatus proof_source_grounding(const ProofSource& source, const std::vector<types::ParsedFile>& files,
                                       const std::optional<types::TheoryCache>& cache);

}  // namespace skav::reason
