// The reasoning records as free-form JSON values, member for member, for
// the MCP reason tool. Being free-form objects they hold, and are written
// with, their keys in ascending byte order.
#pragma once

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::reason {

// {contribution, line, page, path, rule_label (null when absent)}; a path
// that is not UTF-8 fails with "path contains invalid UTF-8 characters".
Result<json::Value> to_json_value(const ProofSource& source);
// {conclusion_type (the code), literal, proof_sources}; fails as soon as
// one of its sources does.
Result<json::Value> to_json_value(const SourcedConclusion& conclusion);
// The nine counts under their field names.
json::Value to_json_value(const ReasoningSummary& summary);
// Not an object: the code string "+D", "-D", "+d" or "-d".
json::Value to_json_value(ConclusionType type);

}  // namespace skav::reason
