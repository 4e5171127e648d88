/*
 * Answers full-text searches, runs the reasoner and explains access rules over the vault, all as
 * JSON. The handlers settle parameters and caller, hand the work to the query module, and sort its
 * errors into the asker's and the server's. Search and the explanation are narrowed to what the
 * caller may see, while reasoning takes in the blocks of all indexed files and so is kept to
 * admins in collaborative mode.
 */
#include "web/routes/api_query.hpp"

#include "acl/acl.hpp"
#include "base/log.hpp"
#include "base/text/text.hpp"
#include "http/extract.hpp"
#include "query/access.hpp"
#include "query/reason.hpp"
#include "query/search.hpp"
#include "reason/vault_reasoning.hpp"
#include "user/profile.hpp"
#include "web/api.hpp"
#include "web/layers/sign_in.hpp"
#include "web/routes/records.hpp"
#include "web/services/access.hpp"

namespace skav::web {

namespace {

constexpr std::uint64_t kDefaultSearchLimit = 20;

// The cause goes to the log only; the client gets the same fixed text whatever went wrong.
http::Response search_failed(std::string_view why) {
  log_line("api/search error: " + std::string(why));
  return api_error(ErrorKind::Failure, api_code::kInternalError, "Search failed");
}

// The refusal of /api/reason in collaborative mode, or none.
std::optional<http::Response> refuse_reasoner(const AppState& state, const http::Request& request) {
  if (!state.collab) return std::nullopt;
  auto caller = require_identity(state, request);
  if (!caller) return caller.error();
  auto profile = user::load_profile(*state.vault_root, caller->user_id);
  // A profile that fails to load and one that does not exist are refused alike, so a read error
  // never lets a caller through.
  if (!profile || !*profile) return api_error(ErrorKind::Refused, api_code::kAclDenied, "user profile not found");
  if (user::effective_role(**profile, *state.vault_root) != user::Role::Admin)
    return api_error(ErrorKind::Refused, api_code::kAclDenied, "admin role required for /api/reason");
  return std::nullopt;
}

}  // namespace

http::Response get_search_api(const AppState& state, const http::Request& request) {
  auto params = http::query<SearchParams>(request);
  if (!params) return api_rejection(params.error());
  // A query of white space alone counts as empty, but one that passes is searched as it was sent,
  // untrimmed.
  if (!params->q || text::trim_white_space(*params->q).empty())
    return api_error(ErrorKind::Usage, api_code::kInvalidRequest, "Missing or empty 'q' parameter");
  // An absent limit gives 20, and limit=0 is raised to 1 rather than refused.
  const std::uint64_t limit = std::max<std::uint64_t>(params->limit.value_or(kDefaultSearchLimit), 1);
  std::shared_ptr<const DeniedTables> denied;
  if (state.collab) {
    auto caller = require_identity(state, request);
    if (!caller) return caller.error();
    // Left null outside collaborative mode, in which case the search below runs unfiltered.
    denied = state.access->denied(state.access->pages(state.index->read()), caller->user_id);
  }
  // Only these two modes are turned away; any other value, or none, goes on to the full-text
  // search.
  if (params->mode == "semantic" || params->mode == "hybrid")
    return http::Response::json(
        503, api_error_text({"FEATURE_NOT_AVAILABLE",
                             "Semantic search requires the `semantic` feature. This build of skav offers "
                             "full-text search only; leave out `mode` or use mode=bm25.",
                             {}}));
  if (!state.search) return search_failed("the search index is not open");
  query::ServedSearchRequest req{.root = *state.vault_root, .query = *params->q, .limit = limit};
  if (denied && !denied->names.empty()) {
    // Pages hidden from the reader are not in their vault's index at all;
    // others they may not read are found and left out.
    req.unseen.assign(denied->hidden_paths.begin(), denied->hidden_paths.end());
    // The lambda holds its own share of the table, so the table lives as long as the request that
    // calls it.
    req.hidden = [denied](std::string_view name) { return denied->over_view().names.find(name) != nullptr; };
  }
  auto found = query::search_served(*state.search, req);
  // A query the parser refuses is the asker's to mend.
  if (!found && found.error().kind() == ErrorKind::Usage)
    return api_error(Error::problem(ErrorKind::Usage, found.error().chain().back()), api_code::kInvalidQuery);
  // Whatever is not the asker's fault ends here, with its message in the log and not in the
  // answer.
  if (!found) return search_failed(found.error().message());
  return api_success(*found);
}

http::Response post_reason_api(const AppState& state, const http::Request& request) {
  auto body = http::json_body<ApiReasonRequest>(request);
  // The body is read before the role is checked, so a malformed one gets its own rejection whoever
  // sends it.
  if (!body) return api_rejection(body.error());
  if (auto refused = refuse_reasoner(state, request)) return std::move(*refused);
  // Blocks are gathered without regard to the reader, so refuse_reasoner has to come before this
  // line.
  std::vector<types::TvlBlock> blocks = reason::gather_blocks(state.index->read()->files());
  auto report = query::reason_with_query(std::move(blocks), body->query);
  // The tag, not the kind, tells a query that did not parse from a run that failed; only the
  // former is reported as the asker's error.
  if (!report && report.error().tag() == query::kQueryParseTag)
    return api_error(report.error(), api_code::kInvalidQuery);
  // A run over the vault's rules that fails is the server's to answer,
  // whatever the reasoner says of its cause.
  if (!report)
    return api_error(
        report.error().context("reasoning failed: " + report.error().message()).with_kind(ErrorKind::Failure),
        api_code::kInternalError);
  return api_success(*report);
}

http::Response get_acl_explain(const AppState& state, const http::Request& request) {
  // Needed in every mode, with no test of state.collab, because the explanation is about this
  // caller.
  auto caller = require_identity(state, request);
  if (!caller) return caller.error();
  auto params = http::query<AclExplainParams>(request);
  if (!params) return api_rejection(params.error());
  const std::string action = params->action.value_or("read");
  acl::Permission permission = acl::Permission::read;
  if (action == "edit") {
    permission = acl::Permission::edit;
  } else if (action != "read") {
    return api_error(ErrorKind::Usage, api_code::kInvalidAction,
                     "action must be 'read' or 'edit', got '" + action + "'");
  }
  // Without an access service the context is built from the vault root for this request.
  const acl::AclContext ctx = state.access ? state.access->control().context() : acl_context(*state.vault_root);
  query::ExplainRequest req;
  req.asked_page = params->page;
  {
    // The gate first: a page hidden from the caller is explained as a
    // missing one, in their vault (which lacks the pages hidden from them),
    // so that no word of its rule blocks and no other name reaches them.
    const std::optional<Caller> asking = gate_caller(state, *caller);
    const auto index = state.index->read();
    const Verdict verdict = resolve(state, *index, params->page, asking, GateAction::read);
    // Holds the caller's own view, which can differ from the index the verdict was taken on. The
    // page list and the names offered to the explanation both come from this view.
    const auto seen = viewer_for(state, asking).index(state);
    const acl::AclPages pages = acl::AclPages::of(seen->files());
    // Null for a hidden page and for one the view lacks, so the two take the same path from here
    // on.
    const acl::AclPage* page = verdict.sight == Sight::hidden ? nullptr : pages.find(params->page);
    // Without a page the question is put for the canonical form of the name as asked, which
    // repeats only what the caller already sent.
    req.query = {caller->user_id, page ? page->slug : acl::canonical_page(params->page), acl::now_millis(), permission,
                 caller->agent};
    // A page with no blocks of its own, or no page at all, leaves the field at its default.
    if (page && page->blocks) req.page_blocks = *page->blocks;
    req.page_names = pages.slugs();
  }
  auto explained = query::explain_access(ctx, req);
  if (!explained) return api_error(explained.error());
  return api_success(*explained);
}

void add_api_query_routes(RouteSet& routes) {
  using http::Method;
  routes.add(Area::main, Method::Get, "/api/search", get_search_api)
      .add(Area::main, Method::Post, "/api/reason", post_reason_api)
      .add(Area::main, Method::Get, "/api/acl/explain", get_acl_explain);
}

}  // namespace skav::web
