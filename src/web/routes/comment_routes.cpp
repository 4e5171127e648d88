#include "web/routes/comment_routes.hpp"

#include "base/text/text.hpp"
#include "collab/hub.hpp"
#include "http/extract.hpp"
#include "scanner/names.hpp"
#include "user/access_request.hpp"
#include "user/profile.hpp"
#include "user/server_key.hpp"
#include "vault/root_identity.hpp"
#include "web/api.hpp"
#include "web/layers/sign_in.hpp"
#include "web/routes/records.hpp"
#include "web/routes/route_support.hpp"
#include "web/services/access.hpp"
#include "web/services/comments.hpp"
#include "web/services/hook_jobs.hpp"
#include "web/status.hpp"

namespace skav::web {

namespace {

using http::Method;

struct CommentsReply {
  std::vector<comments::CommentView> comments;
};
constexpr auto json_shape(json::Of<CommentsReply>) {
  return json::record<CommentsReply>("CommentsReply", json::field("comments", &CommentsReply::comments));
}
struct CommentReply {
  comments::Comment comment;
};
constexpr auto json_shape(json::Of<CommentReply>) {
  return json::record<CommentReply>("CommentReply", json::field("comment", &CommentReply::comment));
}
struct RequestReply {
  std::string status;
};
constexpr auto json_shape(json::Of<RequestReply>) {
  return json::record<RequestReply>("RequestReply", json::field("status", &RequestReply::status));
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The page of a comment route, or the refusal of a name the store cannot
// keep apart from others.
tl::expected<std::string, http::Response> comment_page(const http::Request& request) {
  // Decoded once, by the router.
  std::string page(route_slug(request.page_param("slug")));
  if (comments::comment_stem(page) == "invalid")
    return tl::unexpected(api_error(ErrorKind::Usage, api_code::kInvalidPage, "invalid page name"));
  return page;
}

// A failure of the comment store or the server key, logged: a name too
// long, a full disk or a vault the server may not write is no failure of
// the server's own, and says its cause.
http::Response store_failure(const SharedState& state, const std::string& logged, const Error& e,
                             const std::string& what) {
  route_log(*state, logged + e.message());
  if (e.kind() == ErrorKind::Failure) return api_error(ErrorKind::Failure, api_code::kInternalError, what);
  return api_error(Error::problem(e.kind(), what + ": " + e.chain().back()));
}

// The caller's browser session. Single-user mode offers no way to sign in,
// so its refusal there says what would: collaborative mode.
tl::expected<SessionCaller, http::Response> session_for(const SharedState& state, const http::Request& request,
                                                        std::string_view what) {
  auto session = require_session(*state, request);
  if (!session && !state->collab)
    return tl::unexpected(invalid_token(std::string(what) +
                                        " need collaborative mode, where collaborators sign in: start the server "
                                        "with `skav serve --collab`"));
  return session;
}

// The gate is asked about the page the comment file belongs to.
Caller session_caller(const SessionCaller& s) { return Caller{.user_id = s.user_id}; }

http::Response get_comments_api(const SharedState& state, const http::Request& request) {
  auto session = session_for(state, request, "comments");
  if (!session) return std::move(session.error());
  auto page = comment_page(request);
  if (!page) return std::move(page.error());
  const Verdict v = resolve(*state, *page, gate_caller(*state, session_caller(*session)), GateAction::read);
  if (v.sight == Sight::refused) return api_error(ErrorKind::Usage, api_code::kInvalidPage, "invalid page name");
  if (v.seen() == Sight::restricted) return read_denied();
  // A hidden page has no comments, as a missing one has none.
  if (v.sight == Sight::hidden) return api_success(CommentsReply{});
  auto key = user::load_or_create_server_key(*state->vault_root);
  if (!key)
    return store_failure(state, "error loading server key for comment verification: ", key.error(),
                         "failed to verify comments");
  auto list = comments::load(*state->vault_root, *page);
  if (!list) {
    route_log(*state, "error loading comments for " + *page + ": " + list.error().message());
    return api_error(ErrorKind::Failure, api_code::kInternalError, "failed to load comments");
  }
  return api_success(CommentsReply{comments::to_views(*list, *page, key->secret().text())});
}

http::Response post_comment_api(const SharedState& state, const http::Request& request) {
  auto session = session_for(state, request, "comments");
  if (!session) return std::move(session.error());
  auto body = http::json_body<AddCommentBody>(request);
  if (!body) return api_rejection(body.error());
  auto page = comment_page(request);
  if (!page) return std::move(page.error());
  const std::string_view text = text::trim_white_space(body->text);
  if (text.empty()) return api_error(ErrorKind::Usage, api_code::kEmptyComment, "comment text is required");
  if (scalar_count(text) > kMaxCommentChars)
    return api_error(ErrorKind::Usage, api_code::kCommentTooLong, "comment must be 4096 characters or fewer");
  const Verdict v = resolve(*state, *page, gate_caller(*state, session_caller(*session)), GateAction::edit);
  if (v.sight == Sight::refused) return api_error(ErrorKind::Usage, api_code::kInvalidPage, "invalid page name");
  // A comment belongs to a page; one on a name no page has would be kept
  // for nothing anybody can open. A page hidden from the caller is
  // missing to them: no comment makes a page, so there is no name
  // collision to tell of.
  if (v.seen() == Sight::missing)
    return api_error(ErrorKind::NotFound, api_code::kNotFound, "page not found: " + *page);
  if (v.sight == Sight::restricted) return edit_denied();
  // Before the key, which is made when missing: nothing at a vault
  // folder's old path.
  if (state->root_id)
    if (Status in_place = state->root_id->check(); !in_place) return api_error(in_place.error());
  auto key = user::load_or_create_server_key(*state->vault_root);
  if (!key)
    return store_failure(state, "error loading server key for comment HMAC: ", key.error(), "failed to sign comment");
  auto added = comments::add(*state->vault_root, *page, session->user_id, text, key->secret().text());
  if (!added)
    return store_failure(state, "error posting comment on " + *page + ": ", added.error(), "failed to post comment");
  if (state->ws_hub)
    state->ws_hub->subscribe(*page)->send(collab::CommentAdded{*page, added->user, added->text, added->at});
  return api_success(CommentReply{std::move(*added)});
}

http::Response post_access_request(const SharedState& state, const http::Request& request) {
  auto session = session_for(state, request, "access requests");
  if (!session) return std::move(session.error());
  auto body = http::json_body<AccessRequestBody>(request);
  if (!body) return api_rejection(body.error());
  if (!acceptable_requested_page(body->page) ||
      resolve(*state, body->page, std::nullopt, GateAction::read).sight == Sight::refused)
    return api_error(ErrorKind::Usage, api_code::kInvalidPage, "invalid page name");
  auto profile = user::load_profile(*state->vault_root, session->user_id);
  if (!profile || !*profile) return api_error(ErrorKind::Usage, api_code::kInvalidRequest, "user profile not found");
  const std::string name = (*profile)->name;
  auto recorded = user::access_request::record(*state->vault_root, session->user_id, name, body->page);
  if (!recorded) {
    route_log(*state, "access-request error: " + recorded.error().message());
    return api_error(ErrorKind::Failure, api_code::kInternalError, "failed to record request");
  }
  if (!*recorded) return api_success(RequestReply{"already_pending"});
  if (state->ws_hub) state->ws_hub->broadcast_all(collab::AccessRequest{name, body->page});
  if (state->hook_jobs) {
    AccessRequestHookInput input{*state->vault_root, state->theme, session->user_id, name, body->page, state->scan};
    state->hook_jobs->submit([state, input = std::move(input)] {
      run_access_request_hooks(input, [state](std::string_view line) { route_log(*state, line); });
    });
  }
  return api_success(RequestReply{"requested"});
}

}  // namespace

bool acceptable_requested_page(std::string_view page) {
  if (page.empty() || page.size() > kMaxRequestedPageBytes) return false;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const auto c = static_cast<unsigned char>(page[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F.
    if (c == 0xC2 && i + 1 < page.size() && static_cast<unsigned char>(page[i + 1]) < 0xA0) return false;
  }
  return true;
}

void add_comment_routes(RouteSet& routes) {
  routes.add(Area::main, Method::Get, "/api/comments/{*slug}", get_comments_api)
      .add(Area::main, Method::Post, "/api/comments/{*slug}", post_comment_api)
      .add(Area::main, Method::Post, "/api/access-request", post_access_request);
}

}  // namespace skav::web
