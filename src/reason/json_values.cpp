/*
 * Builds JSON objects from the reasoning records by filling a key map and moving it into a value.
 * A conclusion is assembled from the conversions of its proof sources and of its type, so a source
 * that cannot be converted makes the whole conclusion fail. Summaries and type codes have no
 * failure path.
 */
#include "reason/json_values.hpp"

#include <utility>

#include "base/text/utf8.hpp"

namespace skav::reason {

Result<json::Value> to_json_value(const ProofSource& source) {
  // Checked before anything is built, so a failure leaves no partial object; the other members are
  // not checked here.
  if (!text::is_valid_utf8(source.path.str())) return fail("path contains invalid UTF-8 characters");
  json::Value::Object o;
  o.emplace("page", source.page.str());
  o.emplace("path", source.path.str());
  o.emplace("line", source.line);
  // Both branches are wrapped as values because the conditional operator needs one common type; an
  // absent label thus keeps its key, with null.
  o.emplace("rule_label", source.rule_label ? json::Value(*source.rule_label) : json::Value(nullptr));
  o.emplace("contribution", source.contribution.str());
  return json::Value(std::move(o));
}

Result<json::Value> to_json_value(const SourcedConclusion& conclusion) {
  json::Value::Array sources;
  sources.reserve(conclusion.proof_sources.size());
  for (const ProofSource& s : conclusion.proof_sources) {
    auto v = to_json_value(s);
    // The first failing source ends the conversion and its error is passed on unchanged; sources
    // already converted are dropped.
    if (!v) return v;
    sources.push_back(std::move(*v));
  }
  json::Value::Object o;
  o.emplace("literal", conclusion.literal);
  o.emplace("conclusion_type", to_json_value(conclusion.conclusion_type));
  o.emplace("proof_sources", std::move(sources));
  return json::Value(std::move(o));
}

json::Value to_json_value(const ReasoningSummary& s) {
  json::Value::Object o;
  o.emplace("fact_count", s.fact_count);
  o.emplace("rule_count", s.rule_count);
  o.emplace("defeater_count", s.defeater_count);
  o.emplace("superiority_count", s.superiority_count);
  o.emplace("source_file_count", s.source_file_count);
  o.emplace("definitely_provable", s.definitely_provable);
  o.emplace("definitely_not_provable", s.definitely_not_provable);
  o.emplace("defeasibly_provable", s.defeasibly_provable);
  o.emplace("defeasibly_not_provable", s.defeasibly_not_provable);
  return json::Value(std::move(o));
}

json::Value to_json_value(ConclusionType type) { return json::Value(conclusion_code(type)); }

}  // namespace skav::reason
