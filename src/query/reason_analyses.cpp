/*
 * Answers each question about a vault from a theory that is already built: the reason library does
 * the analysis, and this layer moves or copies the outcome into a report and adds the loaded
 * vault's snapshot record. The theory is read through const references, so one build can serve
 * several calls in any order. Failures take two routes: the analyses that return an AnalysisResult
 * pass theirs on through reason::refuse, while what_if uses the ordinary fail.
 */
#include "query/reason_analyses.hpp"

#include <utility>

namespace skav::query {

Result<ConflictsReport> conflicts(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                  const ConflictsRequest& request) {
  const reason::VaultReasoning& vr = theory.reasoning;
  ConflictsReport report;
  report.conflicts = reason::conflict_reports(vr, request.suggest);
  // Read off the list just stored, so it has to follow that assignment; earlier it would be 0.
  report.conflict_count = report.conflicts.size();
  report.diagnostics = vr.diagnostics;
  report.snapshot = v.snapshot;
  return report;
}

reason::AnalysisResult<ProvenanceReport> provenance(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                                    const LiteralRequest& request) {
  auto answer = reason::provenance(theory.reasoning, v.root, v.files, v.graph, request.literal);
  if (!answer) return reason::refuse(std::move(answer.error()));
  // The first initialiser fills the reason::Provenance base and the second the snapshot, so the
  // order here must follow the struct.
  return ProvenanceReport{std::move(*answer), v.snapshot};
}

reason::AnalysisResult<WhyNotOutput> why_not(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                             const LiteralRequest& request) {
  auto answer = reason::why_not(theory.reasoning, request.literal);
  if (!answer) return reason::refuse(std::move(answer.error()));
  return WhyNotOutput{std::move(*answer), v.snapshot};
}

reason::AnalysisResult<RequireOutput> require(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                              const RequireRequest& request) {
  auto answer = reason::requirements(theory.reasoning, request);
  if (!answer) return reason::refuse(std::move(answer.error()));
  return RequireOutput{std::move(*answer), v.snapshot};
}

Result<WhatIfOutput> what_if(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                             const WhatIfRequest& request) {
  auto changes = reason::what_if(theory.reasoning, request.hypothesis, request.goal);
  if (!changes) return fail(std::move(changes.error()));
  return WhatIfOutput{std::move(*changes), v.snapshot};
}

reason::AnalysisResult<Explanation> explain(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                            const LiteralExplainRequest& request) {
  auto explained = reason::explain_literal(theory.reasoning, request.literal, request.depth);
  if (!explained) return reason::refuse(std::move(explained.error()));
  // get_if yields a pointer into the result, so the proof is moved out rather than copied.
  if (auto* proved = std::get_if<reason::LiteralExplanation>(&*explained))
    return Explanation{ExplainReport{std::move(*proved), v.snapshot}};
  // This outcome gets no snapshot. std::get throws if the variant holds another type, so a further
  // alternative needs its own branch.
  return Explanation{std::get<reason::NotProvableExplanation>(std::move(*explained))};
}

ExportReport theory_export(const vault::LoadedVault& v, const reason::VaultReasoning& vr, bool with_conclusions) {
  ExportReport r;
  r.facts = reason::export_fact_rows(vr.facts);
  r.rules = reason::export_rule_rows(vr.rules);
  r.superiority = reason::superiority_rows(vr.theory.superiorities());
  // Left unset, the key is dropped from the JSON; an empty list that was asked for still counts as
  // set.
  if (with_conclusions) r.conclusions = vr.conclusions;
  r.diagnostics = vr.diagnostics;
  r.summary = vr.summary;
  r.snapshot = v.snapshot;
  return r;
}

}  // namespace skav::query
