/*
 * Turns reasoning records into flat rows and literal texts, one output row for each input record.
 * The vector builders reserve the input's size and append in a single pass, holding no state
 * between calls. Literals become text through to_string, and bodies that must read as rule
 * language go on through literal_as_tvl. The set builders and the body lookups work on those same
 * display texts, so their results can be compared with each other.
 */
#include "reason/rows.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace skav::reason {

namespace {

// A template because facts and heads use Literal while bodies use BodyLiteral; all it asks of
// either is to_string.
template <class L>
std::vector<std::string> texts_of(const std::vector<L>& literals) {
  std::vector<std::string> out;
  out.reserve(literals.size());
  for (const auto& l : literals) out.push_back(l.to_string());
  return out;
}

// Converts from the display text and not from the literal's parts, so the "~" rule is kept in
// literal_as_tvl alone.
template <class L>
std::vector<std::string> tvl_texts_of(const std::vector<L>& literals) {
  std::vector<std::string> out;
  out.reserve(literals.size());
  for (const auto& l : literals) out.push_back(literal_as_tvl(l.to_string()));
  return out;
}

}  // namespace

// The pointers are followed unchecked, so none may be null, and the conclusions must outlive the
// call. The rows hold their own copies of the texts.
std::vector<ProvenanceRow> provenance_rows(const std::vector<const SourcedConclusion*>& conclusions,
                                           const std::vector<types::ParsedFile>& files,
                                           const std::optional<types::TheoryCache>& cache) {
  std::vector<ProvenanceRow> out;
  out.reserve(conclusions.size());
  for (const SourcedConclusion* c : conclusions)
    out.push_back({std::string(conclusion_code(c->conclusion_type)), c->literal,
                   provenance_source_rows(c->proof_sources, files, cache)});
  return out;
}

// The grounding is worked out per source, so one conclusion can mix sources in different states.
// The braces fill the row by position, so the order here has to match the field order of
// ProvenanceSourceRow.
std::vector<ProvenanceSourceRow> provenance_source_rows(const std::vector<ProofSource>& sources,
                                                        const std::vector<types::ParsedFile>& files,
                                                        const std::optional<types::TheoryCache>& cache) {
  std::vector<ProvenanceSourceRow> out;
  out.reserve(sources.size());
  for (const ProofSource& s : sources) {
    GroundingStatus grounding = proof_source_grounding(s, files, cache);
    out.push_back({s.page, s.path, s.line, s.rule_label, s.contribution, std::move(grounding)});
  }
  return out;
}

std::vector<std::string> proof_source_label(const std::vector<ProofSource>& sources) {
  std::vector<std::string> out;
  out.reserve(sources.size());
  for (const ProofSource& s : sources)
    out.push_back(s.rule_label ? fmt::format("{}:{} ({})", s.page, s.line, *s.rule_label)
                               : fmt::format("{}:{}", s.page, s.line));
  return out;
}

// The empty test must come first, since front() on an empty view is undefined. Only the leading
// "~" is cut off, so "~p(a)" becomes "(not p(a))".
std::string literal_as_tvl(std::string_view text) {
  if (!text.empty() && text.front() == '~') return fmt::format("(not {})", text.substr(1));
  return std::string(text);
}

std::vector<std::string> literals_as_tvl(const std::vector<Literal>& literals) { return tvl_texts_of(literals); }
std::vector<std::string> literals_as_tvl(const std::vector<BodyLiteral>& literals) { return tvl_texts_of(literals); }

std::vector<ExportFactRow> export_fact_rows(const std::vector<SourcedFact>& facts) {
  std::vector<ExportFactRow> out;
  out.reserve(facts.size());
  for (const SourcedFact& f : facts)
    out.push_back({f.literal.to_string(), f.source_file, f.source_line, f.source_page});
  return out;
}

// Body and head are written differently on purpose of the row's format: a negated x is "(not x)"
// in the body but "~x" as the head.
std::vector<ExportRuleRow> export_rule_rows(const std::vector<SourcedRule>& rules) {
  std::vector<ExportRuleRow> out;
  out.reserve(rules.size());
  for (const SourcedRule& r : rules)
    out.push_back({r.label, r.rule_type, literals_as_tvl(r.body), r.head.to_string(), r.source_file, r.source_line,
                   r.source_page});
  return out;
}

// The order within a pair carries the meaning: the first label is the rule that wins.
std::vector<SuperiorityRow> superiority_rows(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<SuperiorityRow> out;
  out.reserve(pairs.size());
  for (const auto& [superior, inferior] : pairs) out.push_back({superior, inferior});
  return out;
}

// The path may hold bytes that are not valid UTF-8, so it is decoded to text here; the row's plain
// string then needs no special handling when printed.
std::vector<ExplainRuleRow> explain_rule_rows(const std::vector<const SourcedRule*>& rules) {
  std::vector<ExplainRuleRow> out;
  out.reserve(rules.size());
  for (const SourcedRule* r : rules)
    out.push_back({r->label, std::string(strength_name(r->rule_type)), r->head.to_string(), texts_of(r->body),
                   r->source_page, text::decode_lossy(r->source_file.str()), r->source_line});
  return out;
}

// The enum is turned into its text here, so the row can be printed without knowing the reasoner's
// types. An absent blocking rule stays absent.
std::vector<BlockedAlternativeRow> defeat_rows(const std::vector<BlockedAlternative>& blocked) {
  std::vector<BlockedAlternativeRow> out;
  out.reserve(blocked.size());
  for (const BlockedAlternative& b : blocked)
    out.push_back({b.literal.to_string(), b.rule_label, std::string(torvane::core::reason_text(b.blocker)),
                   b.blocking_rule, b.explanation});
  return out;
}

std::vector<ResolvedConflictRow> resolved_conflict_rows(const std::vector<ResolvedConflict>& resolved) {
  std::vector<ResolvedConflictRow> out;
  out.reserve(resolved.size());
  for (const ResolvedConflict& c : resolved)
    out.push_back({c.winning_rule, c.losing_rule, std::string(torvane::core::reason_text(c.resolution))});
  return out;
}

// Needs to_string because the reasoner's conclusion holds a literal object, where the overload for
// sourced conclusions already holds text. Both give the same pair type, so the two sets can be
// compared directly. Repeated conclusions collapse into one pair.
CodePairs conclusion_code_pairs(const std::vector<torvane::core::Conclusion>& conclusions) {
  CodePairs out;
  for (const auto& c : conclusions) out.emplace(c.literal.to_string(), std::string(conclusion_code(c.conclusion_type)));
  return out;
}

CodePairs conclusion_code_pairs(const std::vector<SourcedConclusion>& conclusions) {
  CodePairs out;
  for (const auto& c : conclusions) out.emplace(c.literal, std::string(conclusion_code(c.conclusion_type)));
  return out;
}

// Takes the set by value so that a caller can move its own set in and get it back enlarged without
// a copy. Heads of rules that are not facts are left out, since they hold only if their bodies do.
TextSet fact_head_texts(const Theory& theory, TextSet texts) {
  for (const auto& rule : theory.rules())
    if (rule.kind == RuleKind::Fact) texts.insert(rule.head().to_string());
  return texts;
}

// Stops at the first gap in body order, so an empty result means that the whole body is covered.
std::optional<std::string> first_literal_not_in(const std::vector<BodyLiteral>& body, const TextSet& texts) {
  for (const auto& b : body)
    if (std::string text = b.to_string(); !texts.count(text)) return text;
  return std::nullopt;
}

// Gives the same answer as searching the union of both sets, without building it: with p in the
// first, q in the second and body p, q, r, the result is r.
std::optional<std::string> first_literal_in_neither(const std::vector<BodyLiteral>& body, const TextSet& first,
                                                    const TextSet& second) {
  for (const auto& b : body)
    if (std::string text = b.to_string(); !first.count(text) && !second.count(text)) return text;
  return std::nullopt;
}

}  // namespace skav::reason
