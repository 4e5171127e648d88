// `GET /api/acl/explain`: whether the access policy lets a user read or
// edit one page, with the proof of a grant, the rules that failed for a
// denial and the modal conclusions about the user and the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acl/acl.hpp"
#include "acl/why_not.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"

namespace skav::query {

struct ProofTraceEntry {
  std::optional<std::string> rule_label;
  std::string source_file;
  std::uint32_t source_line = 0;
  std::string contribution;
};
constexpr auto json_shape(json::Of<ProofTraceEntry>) {
  using R = ProofTraceEntry;
  return json::record<R>("ProofTraceEntry", json::field("rule_label", &R::rule_label),
                         json::field("source_file", &R::source_file), json::field("source_line", &R::source_line),
                         json::field("contribution", &R::contribution));
}

struct DeonticEntry {
  std::string modality;  // "[F]", "[P]" or "[O]"
  std::string predicate;
  std::string tag;
};
constexpr auto json_shape(json::Of<DeonticEntry>) {
  using R = DeonticEntry;
  return json::record<R>("DeonticEntry", json::field("modality", &R::modality), json::field("predicate", &R::predicate),
                         json::field("tag", &R::tag));
}

struct AclExplanation {
  std::string decision;  // "allowed" or "denied"
  std::string tag;
  std::string user_id;
  std::string page;  // as asked
  std::string action;
  std::vector<ProofTraceEntry> proof_trace;
  std::vector<acl::WhyNotEntry> why_not;
  std::vector<DeonticEntry> deontic;
};
constexpr auto json_shape(json::Of<AclExplanation>) {
  using R = AclExplanation;
  return json::record<R>("AclExplanation", json::field("decision", &R::decision), json::field("tag", &R::tag),
                         json::field("user_id", &R::user_id), json::field("page", &R::page),
                         json::field("action", &R::action), json::field("proof_trace", &R::proof_trace).omit_if_empty(),
                         json::field("why_not", &R::why_not).omit_if_empty(),
                         json::field("deontic", &R::deontic).omit_if_empty());
}

struct ExplainRequest {
  acl::AclQuery query;     // its page canonical
  std::string asked_page;  // the page as the caller wrote it
  std::vector<types::TvlBlock> page_blocks;
  std::vector<std::string> page_names;
};

// A fresh evaluation, never the decision cache. An evaluation failure is
// "ACL evaluation failed: <cause>".
Result<AclExplanation> explain_access(const acl::AclContext& ctx, const ExplainRequest& request);

}  // namespace skav::query
