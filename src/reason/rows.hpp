// The rows, sets and texts that the reasoning commands, the MCP reason tool
// and the web routes print or compare, built from the records of a vault
// reasoning. Each is a plain function: it keeps the order of its input
// unless it builds a set, and never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "reason/grounding.hpp"
#include "reason/vault_reasoning.hpp"
#include "torvane/core/model.hpp"

namespace skav::reason {

// --- provenance ----------------------------------------------------------------

struct ProvenanceSourceRow {
  std::string page;
  std::string path;
  std::uint32_t line = 0;
  std::optional<std::string> rule_label;
  std::string contribution;
  GroundingStatus grounding;
  friend bool operator==(const ProvenanceSourceRow&, const ProvenanceSourceRow&) = default;
};
constexpr auto json_shape(json::Of<ProvenanceSourceRow>) {
  using P = ProvenanceSourceRow;
  return json::record<P>("ProvenanceSource", json::field("page", &P::page),
                         json::field("path", &P::path).as<json::PathText>(), json::field("line", &P::line),
                         json::field("rule_label", &P::rule_label), json::field("contribution", &P::contribution),
                         json::field("grounding", &P::grounding));
}

struct ProvenanceRow {
  std::string conclusion_type;  // "+D", "-D", "+d", "-d"
  std::string literal;
  std::vector<ProvenanceSourceRow> proof_sources;
  friend bool operator==(const ProvenanceRow&, const ProvenanceRow&) = default;
};
constexpr auto json_shape(json::Of<ProvenanceRow>) {
  using P = ProvenanceRow;
  return json::record<P>("ProvenanceConclusion", json::field("conclusion_type", &P::conclusion_type),
                         json::field("literal", &P::literal), json::field("proof_sources", &P::proof_sources));
}

// One row per conclusion, its sources judged by provenance_source_rows.
std::vector<ProvenanceRow> provenance_rows(const std::vector<const SourcedConclusion*>& conclusions,
                                           const std::vector<types::ParsedFile>& files,
                                           const std::optional<types::TheoryCache>& cache);
// Each source copied, with its grounding (proof_source_grounding).
std::vector<ProvenanceSourceRow> provenance_source_rows(const std::vector<ProofSource>& sources,
                                                        const std::vector<types::ParsedFile>& files,
                                                        const std::optional<types::TheoryCache>& cache);

// "<page>:<line> (<rule label>)", or "<page>:<line>" without a label.
std::vector<std::string> proof_source_label(const std::vector<ProofSource>& sources);

// --- rule-language form --------------------------------------------------------

// A literal's display text in rule-language form: "~x" becomes "(not x)",
// any other text (the empty one, or a modal one whose "~" follows the
// modality) stays as it is.
std::string literal_as_tvl(std::string_view display_text);
std::vector<std::string> literals_as_tvl(const std::vector<Literal>& literals);
std::vector<std::string> literals_as_tvl(const std::vector<BodyLiteral>& literals);

// --- export --------------------------------------------------------------------

struct ExportFactRow {
  std::string literal;  // display text, negation as "~"
  std::string source_file;
  std::uint32_t source_line = 0;
  std::string source_page;
  friend bool operator==(const ExportFactRow&, const ExportFactRow&) = default;
};
constexpr auto json_shape(json::Of<ExportFactRow>) {
  using F = ExportFactRow;
  return json::record<F>("ExportFact", json::field("literal", &F::literal), json::field("source_file", &F::source_file),
                         json::field("source_line", &F::source_line), json::field("source_page", &F::source_page));
}

struct ExportRuleRow {
  std::string label;
  RuleStrength rule_type = RuleStrength::Strict;
  std::vector<std::string> body;  // rule-language form, as the exported text writes them
  std::string head;               // display text, negation as "~"
  std::string source_file;
  std::uint32_t source_line = 0;
  std::string source_page;
  friend bool operator==(const ExportRuleRow&, const ExportRuleRow&) = default;
};
constexpr auto json_shape(json::Of<ExportRuleRow>) {
  using R = ExportRuleRow;
  return json::record<R>("ExportRule", json::field("label", &R::label),
                         json::field("rule_type", &R::rule_type).as<RuleStrengthCodec>(), json::field("body", &R::body),
                         json::field("head", &R::head), json::field("source_file", &R::source_file),
                         json::field("source_line", &R::source_line), json::field("source_page", &R::source_page));
}

// A superiority pair (superior, inferior) as a row.
struct SuperiorityRow {
  std::string superior;
  std::string inferior;
  friend bool operator==(const SuperiorityRow&, const SuperiorityRow&) = default;
};
constexpr auto json_shape(json::Of<SuperiorityRow>) {
  using S = SuperiorityRow;
  return json::record<S>("ExportSuperiority", json::field("superior", &S::superior),
                         json::field("inferior", &S::inferior));
}

std::vector<ExportFactRow> export_fact_rows(const std::vector<SourcedFact>& facts);
std::vector<ExportRuleRow> export_rule_rows(const std::vector<SourcedRule>& rules);
std::vector<SuperiorityRow> superiority_rows(const std::vector<std::pair<std::string, std::string>>& pairs);

// --- explain -------------------------------------------------------------------

struct ExplainRuleRow {
  std::string label;
  std::string rule_type;  // "Strict", "Defeasible", "Defeater"
  std::string head;
  std::vector<std::string> body;
  std::string source_page;
  std::string source_file;  // invalid UTF-8 as U+FFFD
  std::uint32_t source_line = 0;
  friend bool operator==(const ExplainRuleRow&, const ExplainRuleRow&) = default;
};

// An alternative that lost in an explanation, and what beat it.
struct BlockedAlternative {
  Literal literal;
  std::string rule_label;
  std::string explanation;
  std::optional<std::string> blocking_rule;
  torvane::core::DefeatReason blocker = torvane::core::DefeatReason::Superiority;
};
struct BlockedAlternativeRow {
  std::string literal;
  std::string rule_label;
  std::string reason;  // "superiority", "defeater", "conflict", "body unprovable"
  std::optional<std::string> blocking_rule;
  std::string explanation;
  friend bool operator==(const BlockedAlternativeRow&, const BlockedAlternativeRow&) = default;
};
constexpr auto json_shape(json::Of<BlockedAlternativeRow>) {
  using B = BlockedAlternativeRow;
  return json::record<B>("BlockedAlternative", json::field("literal", &B::literal),
                         json::field("rule_label", &B::rule_label), json::field("reason", &B::reason),
                         json::field("blocking_rule", &B::blocking_rule), json::field("explanation", &B::explanation));
}

// A conflict an explanation settled, and how.
struct ResolvedConflict {
  std::string winning_rule;
  std::string losing_rule;
  torvane::core::ResolutionReason resolution = torvane::core::ResolutionReason::Superiority;
};
struct ResolvedConflictRow {
  std::string winning_rule;
  std::string losing_rule;
  std::string resolution;  // "superiority", "definite priority", "team defeat"
  friend bool operator==(const ResolvedConflictRow&, const ResolvedConflictRow&) = default;
};
constexpr auto json_shape(json::Of<ResolvedConflictRow>) {
  using R = ResolvedConflictRow;
  return json::record<R>("ResolvedConflict", json::field("winning_rule", &R::winning_rule),
                         json::field("losing_rule", &R::losing_rule), json::field("resolution", &R::resolution));
}

std::vector<ExplainRuleRow> explain_rule_rows(const std::vector<const SourcedRule*>& rules);
std::vector<BlockedAlternativeRow> defeat_rows(const std::vector<BlockedAlternative>& blocked);
std::vector<ResolvedConflictRow> resolved_conflict_rows(const std::vector<ResolvedConflict>& resolved);

// --- sets of literal texts -----------------------------------------------------

// (literal text, conclusion code) pairs; the same literal under two codes
// is two pairs.
using CodePairs = std::set<std::pair<std::string, std::string>>;
CodePairs conclusion_code_pairs(const std::vector<torvane::core::Conclusion>& conclusions);
CodePairs conclusion_code_pairs(const std::vector<SourcedConclusion>& conclusions);

using TextSet = std::unordered_set<std::string>;

// `texts` with the head text of every fact of the theory added.
TextSet fact_head_texts(const Theory& theory, TextSet texts);

// The text of the first body literal that `texts` lacks; none when every
// one is there or the body is empty.
std::optional<std::string> first_literal_not_in(const std::vector<BodyLiteral>& body, const TextSet& texts);
// The same, for a literal that neither set holds.
std::optional<std::string> first_literal_in_neither(const std::vector<BodyLiteral>& body, const TextSet& first,
                                                    const TextSet& second);

}  // namespace skav::reason
