/*
 * Evaluates the access policy for one request and reshapes the result into text fields. A grant
 * carries its proof sources, a denial the rules that failed, and both carry the modal conclusions.
 * A failed evaluation is returned as an error, never as a denial.
 */
#include "query/access.hpp"

namespace skav::query {

namespace {

std::string tag_of(acl::ConclusionType t) { return std::string(acl::proof_tag_text(acl::proof_tag_value(t))); }

void add_deontic(std::vector<DeonticEntry>& out, const std::vector<acl::DeonticConclusion>& list,
                 std::string_view modality) {
  for (const acl::DeonticConclusion& c : list) out.push_back({std::string(modality), c.predicate, tag_of(c.basis)});
}

}  // namespace

Result<AclExplanation> explain_access(const acl::AclContext& ctx, const ExplainRequest& request) {
  auto evaluated = acl::evaluate(ctx, request.query, request.page_blocks, request.page_names);
  if (!evaluated) return fail(Error("ACL evaluation failed: " + evaluated.error().message()));
  const acl::AclEvaluation& e = *evaluated;
  AclExplanation out;
  out.decision = e.decision.allowed ? "allowed" : "denied";
  out.tag = tag_of(e.decision.basis);
  out.user_id = request.query.user;
  // The page is echoed as asked, while the evaluation and why_not use the canonical one in the
  // query.
  out.page = request.asked_page;
  out.action = std::string(acl::permission_text(request.query.permission));
  if (e.decision.allowed) {
    for (const acl::ProofSource& p : e.decision.proof)
      out.proof_trace.push_back({p.rule_label, p.path, p.line, p.contribution});
  } else {
    out.why_not = acl::acl_why_not(request.query.user, request.query.page, request.query.permission, e);
  }
  // Entries stay grouped in this order: prohibitions, permissions, obligations.
  add_deontic(out.deontic, e.prohibitions, "[F]");
  add_deontic(out.deontic, e.permissions, "[P]");
  add_deontic(out.deontic, e.obligations, "[O]");
  return out;
}

}  // namespace skav::query
