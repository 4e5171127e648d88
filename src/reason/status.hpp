// The state of the vault theory at a glance: its size, its conclusions
// (filtered), how many conflicts remain unresolved and the diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::reason {

// Which conclusions to keep. Each pair of flags narrows only when one of
// its two is set; setting both keeps both sides.
struct ConclusionFilter {
  bool positive = false;    // +D, +d
  bool negative = false;    // -D, -d
  bool definite = false;    // +D, -D
  bool defeasible = false;  // +d, -d
  // A pattern the literal must match as a whole ("*" any run, "?" one
  // character), or without either a text it must contain.
  std::optional<std::string> literal{};
};

// The kept conclusions, by type (+D, -D, +d, -d) and then by literal.
std::vector<SourcedConclusion> filter_conclusions(const std::vector<SourcedConclusion>& all,
                                                  const ConclusionFilter& filter);
// The same, moving the kept ones out of `all`, which is left empty.
std::vector<SourcedConclusion> filter_conclusions(std::vector<SourcedConclusion>&& all, const ConclusionFilter& filter);

// Whether a literal text matches a filter pattern.
bool literal_matches(std::string_view pattern, std::string_view literal);
// Whether the filter keeps the conclusion.
bool keeps(const ConclusionFilter& filter, const SourcedConclusion& c);
// Drops from conclusions already in report order those the filter does
// not keep; the rest stay in that order.
void narrow_sorted(std::vector<SourcedConclusion>& sorted, const ConclusionFilter& filter);

struct StatusTheoryCounts {
  std::uint64_t facts = 0;
  std::uint64_t rules = 0;
  std::uint64_t defeaters = 0;
  std::uint64_t superiority_relations = 0;
  std::uint64_t source_files = 0;
  friend bool operator==(const StatusTheoryCounts&, const StatusTheoryCounts&) = default;
};
constexpr auto json_shape(json::Of<StatusTheoryCounts>) {
  using T = StatusTheoryCounts;
  return json::record<T>("StatusTheoryCounts", json::field("facts", &T::facts), json::field("rules", &T::rules),
                         json::field("defeaters", &T::defeaters),
                         json::field("superiority_relations", &T::superiority_relations),
                         json::field("source_files", &T::source_files));
}

struct StatusSummary {
  std::uint64_t definitely_provable = 0;
  std::uint64_t definitely_not_provable = 0;
  std::uint64_t defeasibly_provable = 0;
  std::uint64_t defeasibly_not_provable = 0;
  std::uint64_t total = 0;
  std::uint64_t unresolved_conflicts = 0;
  std::uint64_t diagnostic_errors = 0;
  std::uint64_t diagnostic_warnings = 0;
  friend bool operator==(const StatusSummary&, const StatusSummary&) = default;
};
constexpr auto json_shape(json::Of<StatusSummary>) {
  using S = StatusSummary;
  return json::record<S>("StatusSummary", json::field("definitely_provable", &S::definitely_provable),
                         json::field("definitely_not_provable", &S::definitely_not_provable),
                         json::field("defeasibly_provable", &S::defeasibly_provable),
                         json::field("defeasibly_not_provable", &S::defeasibly_not_provable),
                         json::field("total", &S::total), json::field("unresolved_conflicts", &S::unresolved_conflicts),
                         json::field("diagnostic_errors", &S::diagnostic_errors),
                         json::field("diagnostic_warnings", &S::diagnostic_warnings));
}

struct ReasoningStatus {
  StatusTheoryCounts theory;
  std::vector<SourcedConclusion> conclusions;  // filtered
  StatusSummary summary;                       // over all conclusions
  std::vector<types::Diagnostic> diagnostics;
  // Error diagnostics that are rule-language parse errors.
  std::uint64_t parse_errors = 0;
};

ReasoningStatus reasoning_status(const VaultReasoning& reasoning, const ConclusionFilter& filter);
// The same, taking the conclusions out of `reasoning` (left without any)
// rather than copying them: for a caller that is done with them.
ReasoningStatus reasoning_status(VaultReasoning&& reasoning, const ConclusionFilter& filter);
// The same for a reasoning whose rules the caller has dropped, having
// counted its unresolved conflicts first.
ReasoningStatus reasoning_status(VaultReasoning&& reasoning, const ConclusionFilter& filter,
                                 std::uint64_t unresolved_conflicts);

}  // namespace skav::reason
