// The reason analyses beside the status (reason.hpp): the unresolved
// conflicts, a literal's provenance, why a literal is not provable, which
// facts would make it so, and what a hypothetical rule text would change.
// Each takes the vault's theory build; a literal the theory does not know
// comes back as an AnalysisError with the nearest known literals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "query/reason.hpp"
#include "reason/analysis.hpp"
#include "reason/conflicts.hpp"
#include "reason/explain.hpp"
#include "reason/export.hpp"
#include "reason/provenance.hpp"
#include "reason/require.hpp"
#include "reason/rows.hpp"
#include "reason/theory_build.hpp"
#include "reason/what_if.hpp"
#include "reason/why_not.hpp"
#include "vault/vault.hpp"

namespace skav::query {

struct ConflictsReport {
  std::vector<reason::RuleConflict> conflicts;
  // Equals conflicts.size(), as conflicts() sets it; code that filters the list afterwards must
  // update both.
  std::uint64_t conflict_count = 0;
  std::vector<types::Diagnostic> diagnostics;
  // Empty unless the vault was loaded at a snapshot, and then the JSON has no such key.
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ConflictsReport>) {
  using R = ConflictsReport;
  return json::record<R>("ConflictsReport", json::field("conflicts", &R::conflicts),
                         json::field("conflict_count", &R::conflict_count), json::field("diagnostics", &R::diagnostics),
                         json::field("snapshot", &R::snapshot).omit_if_none());
}

struct ConflictsRequest {
  bool suggest = false;  // resolutions in the rule language's keywords
};
// Copies the diagnostics out of the theory, which stays usable for the next analysis.
Result<ConflictsReport> conflicts(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                  const ConflictsRequest& request);

// Derives from the analysis record instead of holding it, so that its fields and the snapshot sit
// side by side in one JSON object.
struct ProvenanceReport : reason::Provenance {
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ProvenanceReport>) {
  using P = ProvenanceReport;
  // &P::literal is a pointer to a member of the base that declares it, not of ProvenanceReport, so
  // inherited_field casts it to the derived type. The snapshot is declared here and goes through
  // json::field directly. A field added to the base stays out of the JSON until it is listed here.
  return json::record<P>(
      "ProvenanceReport", inherited_field<P>("literal", &P::literal),
      inherited_field<P>("vault_root_hash", &P::vault_root_hash),
      inherited_field<P>("theory_built_at", &P::theory_built_at), inherited_field<P>("git_commit", &P::git_commit),
      inherited_field<P>("git_dirty", &P::git_dirty), inherited_field<P>("conclusions", &P::conclusions),
      inherited_field<P>("source_pages", &P::source_pages),
      inherited_field<P>("cross_references", &P::cross_references),
      json::field("snapshot", &P::snapshot).omit_if_none());
}

// Shared by provenance and why_not, which need nothing but the literal; explain and require have
// request types of their own.
struct LiteralRequest {
  std::string literal;
};
// Needs the vault as well as the theory: its root, files and link graph are handed to the
// analysis, so both arguments must describe the same load.
reason::AnalysisResult<ProvenanceReport> provenance(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                                    const LiteralRequest& request);

// Success here means an account of why the literal fails; a literal that is provable after all is
// a refusal, shown as a ProvableReport.
struct WhyNotOutput : reason::WhyNot {
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<WhyNotOutput>) {
  using W = WhyNotOutput;
  return json::record<W>(
      "WhyNotOutput", inherited_field<W>("literal", &W::literal), inherited_field<W>("conclusion", &W::conclusion),
      inherited_field<W>("candidate_rules", &W::candidate_rules), inherited_field<W>("is_fact", &W::is_fact),
      inherited_field<W>("fact_sources", &W::fact_sources), json::field("snapshot", &W::snapshot).omit_if_none());
}

// The refusal of why-not for a literal that is provable after all.
struct ProvableReport {
  std::string error;
  std::string literal;
  std::string hint;
};
constexpr auto json_shape(json::Of<ProvableReport>) {
  using P = ProvableReport;
  return json::record<P>("ProvableReport", json::field("error", &P::error), json::field("literal", &P::literal),
                         json::field("hint", &P::hint));
}

// Takes only the snapshot from the vault; the answer itself rests on the theory alone.
reason::AnalysisResult<WhyNotOutput> why_not(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                             const LiteralRequest& request);

// The refusal of require, why-not and explain for a literal no rule
// concludes.
struct UnknownLiteralReport {
  std::string error;
  std::string literal;
  // The nearest known literals, for the reader to pick from.
  std::vector<std::string> suggestions;
};
constexpr auto json_shape(json::Of<UnknownLiteralReport>) {
  using R = UnknownLiteralReport;
  return json::record<R>("UnknownLiteralReport", json::field("error", &R::error), json::field("literal", &R::literal),
                         json::field("suggestions", &R::suggestions));
}

// The analysis record with the snapshot beside it, built in that order by require(): base first,
// then snapshot.
struct RequireOutput : reason::Requirements {
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<RequireOutput>) {
  using O = RequireOutput;
  // Two keys can be missing, message and snapshot; the others are listed without omit_if_none.
  return json::record<O>(
      "RequireOutput", inherited_field<O>("literal", &O::literal), inherited_field<O>("status", &O::status),
      inherited_field<O>("message", &O::message).omit_if_none(), inherited_field<O>("solutions", &O::solutions),
      inherited_field<O>("assumed", &O::assumed), json::field("snapshot", &O::snapshot).omit_if_none());
}

using RequireRequest = reason::RequireQuery;
// The request is the analysis's own query type and is passed on unchanged, so a field added to
// reason::RequireQuery reaches the analysis without a change here.
reason::AnalysisResult<RequireOutput> require(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                              const RequireRequest& request);

// The differences between the theory as built and the theory with the hypothesis added;
// conclusions that stay the same are given as a count, not as a list.
struct WhatIfOutput : reason::WhatIf {
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<WhatIfOutput>) {
  using O = WhatIfOutput;
  return json::record<O>("WhatIfOutput", inherited_field<O>("hypothetical_tvl", &O::hypothetical_tvl),
                         inherited_field<O>("new_conclusions", &O::new_conclusions),
                         inherited_field<O>("changed_conclusions", &O::changed_conclusions),
                         inherited_field<O>("removed_conclusions", &O::removed_conclusions),
                         inherited_field<O>("unchanged_count", &O::unchanged_count),
                         inherited_field<O>("diagnostics", &O::diagnostics),
                         json::field("snapshot", &O::snapshot).omit_if_none());
}

// The hypothesis is parsed apart, so that a front can refuse a bad one
// before it loads the vault.
using reason::Hypothesis;
using reason::parse_hypothesis;
struct WhatIfRequest {
  // Held by reference, not copied: the parsed hypothesis must outlive the request, so keep it in a
  // variable until what_if has returned. The reference also means that a request cannot be made
  // without one, nor assigned to later.
  const Hypothesis& hypothesis;
  // Passed to the analysis as it is; empty when the caller names no goal.
  std::optional<std::string> goal;
};
// Fails with a plain Error, unlike the analyses of a single literal, so a front needs no handling
// of suggestions for it.
Result<WhatIfOutput> what_if(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                             const WhatIfRequest& request);

// `explain`: the proof of a provable literal with the snapshot, or why a
// literal is not provable. A literal no conclusion names is refused with
// the nearest ones, which the front shows as a LiteralNotFoundReport.
struct ExplainReport : reason::LiteralExplanation {
  // Set only on this arm of Explanation; explain() returns a NotProvableExplanation as the
  // analysis made it, without a snapshot.
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ExplainReport>) {
  using E = ExplainReport;
  return json::record<E>("ExplainReport", inherited_field<E>("literal", &E::literal),
                         inherited_field<E>("conclusion_type", &E::conclusion_type),
                         inherited_field<E>("proof_tree", &E::proof_tree),
                         inherited_field<E>("conflicts_resolved", &E::conflicts_resolved),
                         inherited_field<E>("blocked_alternatives", &E::blocked_alternatives),
                         json::field("snapshot", &E::snapshot).omit_if_none());
}

// Has the same three members as UnknownLiteralReport but is a type and JSON record of its own, so
// a change to one leaves the other as it was.
struct LiteralNotFoundReport {
  std::string error;
  std::string literal;
  std::vector<std::string> suggestions;
};
constexpr auto json_shape(json::Of<LiteralNotFoundReport>) {
  using L = LiteralNotFoundReport;
  return json::record<L>("LiteralNotFoundReport", json::field("error", &L::error), json::field("literal", &L::literal),
                         json::field("suggestions", &L::suggestions));
}

using Explanation = std::variant<ExplainReport, reason::NotProvableExplanation>;
// Both fields go to reason::explain_literal unchanged; no upper bound is put on depth in this
// layer, and a caller that leaves it out gets 0.
struct LiteralExplainRequest {
  std::string literal;
  std::uint64_t depth = 0;  // the deepest proof tree level shown
};
// A successful result covers both outcomes, so the caller must still look at which alternative the
// variant holds before it speaks of a proof.
reason::AnalysisResult<Explanation> explain(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                            const LiteralExplainRequest& request);

// `export`: the merged vault theory as one JSON document; a vault without
// rule blocks exports an EmptyExport, and the rule-language form is
// theory_as_tvl.
struct ExportReport {
  std::vector<reason::ExportFactRow> facts;
  std::vector<reason::ExportRuleRow> rules;
  std::vector<reason::SuperiorityRow> superiority;
  // Optional around the list to tell "not asked for" from "asked for, but none": unset drops the
  // key, while an empty list keeps it.
  std::optional<std::vector<reason::SourcedConclusion>> conclusions;
  std::vector<types::Diagnostic> diagnostics;
  reason::ReasoningSummary summary;
  std::optional<vault::SnapshotRecord> snapshot;
};
// Only conclusions and snapshot may be left out. The order of keys differs from EmptyExport, which
// starts with diagnostics.
constexpr auto json_shape(json::Of<ExportReport>) {
  using R = ExportReport;
  return json::record<R>("ExportReport", json::field("facts", &R::facts), json::field("rules", &R::rules),
                         json::field("superiority", &R::superiority),
                         json::field("conclusions", &R::conclusions).omit_if_none(),
                         json::field("diagnostics", &R::diagnostics), json::field("summary", &R::summary),
                         json::field("snapshot", &R::snapshot).omit_if_none());
}

// The export of a vault without rule blocks: its keys in byte order.
struct EmptySummary {
  // The zeros are the answer itself: a vault without rule blocks has nothing to count, so a
  // default-made summary is complete.
  std::uint64_t defeater_count = 0;
  std::uint64_t fact_count = 0;
  std::uint64_t rule_count = 0;
  std::uint64_t source_file_count = 0;
  std::uint64_t superiority_count = 0;
};
constexpr auto json_shape(json::Of<EmptySummary>) {
  using S = EmptySummary;
  // A new key must be put in its place by byte order: source_file_count stands before
  // superiority_count because "o" sorts before "u".
  return json::record<S>("EmptySummary", json::field("defeater_count", &S::defeater_count),
                         json::field("fact_count", &S::fact_count), json::field("rule_count", &S::rule_count),
                         json::field("source_file_count", &S::source_file_count),
                         json::field("superiority_count", &S::superiority_count));
}
// A default-made value is already the whole export, with empty lists and zero counts. It has no
// conclusions and no snapshot member, so a reader of exports cannot count on those keys.
struct EmptyExport {
  std::vector<types::Diagnostic> diagnostics;
  std::vector<reason::ExportFactRow> facts;
  std::vector<reason::ExportRuleRow> rules;
  EmptySummary summary;
  std::vector<reason::SuperiorityRow> superiority;
};
constexpr auto json_shape(json::Of<EmptyExport>) {
  using E = EmptyExport;
  // Also in byte order: summary comes before superiority, since they first differ at "m" and "p".
  return json::record<E>("EmptyExport", json::field("diagnostics", &E::diagnostics), json::field("facts", &E::facts),
                         json::field("rules", &E::rules), json::field("summary", &E::summary),
                         json::field("superiority", &E::superiority));
}

// Takes the reasoning itself rather than the TheoryBuild around it, and copies what it needs, so
// the caller keeps its own. It returns a plain report because no step here reports an error.
ExportReport theory_export(const vault::LoadedVault& v, const reason::VaultReasoning& vr, bool with_conclusions);
using reason::theory_as_tvl;

}  // namespace skav::query
