// Administration: the invitation page with its create and revoke
// endpoints, and the permissions page that saves the role table or
// removes a user.
#include <algorithm>
#include "web/api.hpp"

#include "acl/acl.hpp"
#include "acl/policy_file.hpp"
#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "collab/endpoint.hpp"
#include "collab/hub.hpp"
#include "collab/messages.hpp"
#include "http/extract.hpp"
#include "user/invite.hpp"
#include "user/profile.hpp"
#include "vault/change.hpp"
#include "web/layers/sign_in.hpp"
#include "web/routes/account/account_common.hpp"
#include "web/routes/account/account_routes.hpp"
#include "web/routes/records.hpp"
#include "web/services/access.hpp"
#include "web/services/rows.hpp"
#include "web/services/session.hpp"

namespace skav::web {

namespace {

using http::Response;
using Obj = json::Value::Object;

// Members that cannot be serialized give the body {} and still status 200.
Response json_object(Obj members) {
  return Response::json(200, json::to_compact(json::Value(std::move(members))).value_or("{}"));
}

bool is_admin(const SessionRole& who) { return who.role == user::Role::Admin; }

// The vault root must be set.
std::string policy_file(const AppState& state) { return fs::join_path(*state.vault_root, ".skav/collab/access.tvl"); }

// A policy file that is missing or cannot be read counts as empty text, which makes the
// permissions page generate its preview.
std::string policy_text(const AppState& state) {
  auto text = fs::read_file(policy_file(state));
  return text ? std::move(*text) : std::string();
}

// The administrator's display name, else the id.
std::string admin_name(const AppState& state, const std::string& id) {
  // Loading can fail, or succeed without finding a profile; either way the id stands in for the
  // name.
  auto p = user::load_profile(*state.vault_root, id);
  return p && *p ? (*p)->name : id;
}

// Access decisions are cached, so a change of the policy has to be followed by this call, or
// decisions made under the old one could still be used.
void clear_decisions(const AppState& state) {
  if (state.access) state.access->control().cache().clear();
}

// Does nothing without a repository. The commit's result is dropped: the policy file has already
// been dealt with by then, and the administrator's request does not depend on its history.
void commit_policy(const AppState& state, const SessionRole& who, const std::string& path, std::string message) {
  if (!state.git || !state.git->present()) return;
  const std::string author = admin_name(state, who.user_id);
  (void)state.git->with([&](history::GitRepository& repo) {
    return history::git_commit::commit_file(repo, path, author, who.user_id, message);
  });
}

// The part of a refusal of the policy library before its explanation.
std::string refusal_text(const Error& e) {
  // Cuts at the last ": ", not the first: "a: b: c" becomes "a: b". A message without that
  // separator is returned whole.
  const std::string& m = e.message();
  const std::size_t colon = m.rfind(": ");
  return colon == std::string::npos ? m : m.substr(0, colon);
}

// ---- invitations ----

Response get_admin_invite(const AppState& state, http::Request& request) {
  auto who = session_user_role(state, request);
  // The error is already a finished response, so it is passed on as it stands.
  if (!who) return std::move(who.error());
  // Each handler here tests the role itself, in addition to the administrator check on the router.
  if (!is_admin(*who)) return Response::empty(403);
  const std::string name = account::vault_name(state);
  auto pending = user::invite::load_pending_invites(*state.vault_root);
  if (!pending) return text_error(pending.error(), "failed to load invitations: ");
  // The clock is read once, so all rows are made against the same moment.
  const json::Value rows(json::Value::Array(admin_invite_rows(*pending, time::unix_seconds_now())));
  const std::string csrf = account::csrf_token_of(state, request);
  // The lambda borrows the locals by reference, which holds because render_page calls it before
  // returning.
  return account::render_page(
      state, [&](const engine::Renderer& r) { return engine::render_admin_invite(r, name, csrf, rows); });
}

Response post_admin_invite(const AppState& state, http::Request& request) {
  auto who = session_user_role(state, request);
  if (!who) return std::move(who.error());
  // The body is read before the role is tested, so a malformed body gets its parse error even from
  // someone who is not an administrator.
  auto body = http::json_body<CreateInviteRequest>(request);
  if (!body) return body.error().response();
  if (!is_admin(*who)) return Response::empty(403);
  // "Editor" and "EDITOR" both become "editor", and this lower-case form is what the token and the
  // pending record carry.
  const std::string role = text::to_lower(body->role);
  if (role != "reader" && role != "editor" && role != "admin") return Response::text(400, "invalid role");
  std::optional<std::string> pages;
  // An empty scope is treated as no scope at all.
  if (body->pages && !body->pages->empty()) pages = body->pages;
  // Refused now, as acceptance would refuse it: else the invitee would
  // join without a grant.
  if (pages)
    if (Status s = acl::check_policy_value("scope", *pages, "invitee"); !s)
      return Response::text(400, s.error().message());
  // Stays empty when the client names no hours, which leaves the lifetime to create_invite_token.
  // Hours that lifetime_from_hours refuses end the request before any token exists.
  std::optional<std::uint64_t> lifetime;
  if (body->expiry_hours) {
    auto l = user::invite::lifetime_from_hours(*body->expiry_hours);
    if (!l) return text_error(l.error(), "failed to generate invitation: ");
    lifetime = *l;
  }
  auto created = user::invite::create_invite_token(*state.vault_root, who->user_id, role, pages, lifetime);
  if (!created) return text_error(created.error(), "failed to generate invitation: ");
  const std::string inviter = admin_name(state, who->user_id);
  // The new token is read back to learn the expiry it carries, so the pending record and the token
  // agree.
  auto claims = user::invite::verify_invite_token(*state.vault_root, created->token);
  if (!claims) return Response::text(400, "failed to decode invitation token: " + claims.error().message());
  const user::invite::PendingInvitation pending{.nonce = created->nonce,
                                                .token = created->token,
                                                .inviter_id = who->user_id,
                                                .inviter_name = inviter,
                                                .role = role,
                                                .pages = pages,
                                                .exp = claims->exp,
                                                .revoked = false};
  // A failed save is only logged and the link is still returned, but the invitation page lists
  // saved records and will not show this one.
  if (Status s = user::invite::add_pending_invite(*state.vault_root, pending); !s)
    account::warn("warning: failed to save pending invitation: " + s.error().message());
  // The nonce goes back with the link because the revoke endpoint identifies an invitation by it.
  return json_object({{"invite_url", account::server_origin(state) + "/auth/accept?token=" + created->token},
                      {"nonce", created->nonce},
                      {"role", role}});
}

Response post_admin_invite_revoke(const AppState& state, http::Request& request) {
  auto who = session_user_role(state, request);
  if (!who) return std::move(who.error());
  auto body = http::json_body<RevokeInviteRequest>(request);
  if (!body) return body.error().response();
  if (!is_admin(*who)) return Response::empty(403);
  // Two outcomes besides success: an error when the call itself fails, and false when there was no
  // such invitation to revoke, which becomes 404.
  auto revoked = user::invite::revoke_invite(*state.vault_root, body->nonce);
  if (!revoked) return text_error(revoked.error(), "failed to revoke invitation: ");
  if (!*revoked) return Response::text(404, "invitation not found");
  return json_object({{"ok", true}});
}

// ---- permissions ----

Response get_admin_permissions(const AppState& state, http::Request& request) {
  auto who = session_user_role(state, request);
  if (!who) return std::move(who.error());
  if (!is_admin(*who)) return Response::empty(403);
  const std::string name = account::vault_name(state);
  auto profiles = user::list_profiles(*state.vault_root);
  if (!profiles) return text_error(profiles.error(), "failed to load user profiles: ");
  // Read once, so the table and a preview taken from the file cannot differ if the file changes
  // during the request.
  const std::string text = policy_text(state);
  const acl::PermissionTable table = acl::parse_access_policy(text);
  std::vector<acl::AdminUser> users;
  std::vector<acl::PermissionEntry> rows;
  // Every profile is listed as a user, but the owner gets no policy row. A member the table lacks
  // counts as an editor without a scope: an owner A and an unlisted member B give two users and
  // the single row {B, editor, none}.
  for (const user::UserProfile& p : *profiles) {
    users.push_back({p.id, p.name, p.owner});
    if (p.owner) continue;
    auto it = table.find(p.id);
    rows.push_back(
        {p.id, it != table.end() ? it->second.first : "editor", it != table.end() ? it->second.second : std::nullopt});
  }
  std::string preview = text;
  // The rows matter only when the file is blank; otherwise its own text is shown unchanged. A
  // generated preview is not written to disk, and it is empty if rendering fails.
  if (text::trim_white_space(text).empty()) preview = acl::render_access_policy(rows, std::nullopt).value_or("");
  const json::Value entries(json::Value::Array(acl::admin_user_entries(users, table)));
  const std::string csrf = account::csrf_token_of(state, request);
  return account::render_page(state, [&](const engine::Renderer& r) {
    return engine::render_admin_permissions(r, name, csrf, entries, preview);
  });
}

Response remove_user(const AppState& state, const SessionRole& who, const std::string& id) {
  // All refusals come before the first change, so a refused removal leaves everything as it was.
  if (id == who.user_id) return Response::text(400, "cannot remove yourself");
  auto profile = user::load_profile(*state.vault_root, id);
  if (!profile) return text_error(profile.error(), "failed to load profile: ");
  if (!*profile) return Response::text(404, "user not found");
  if ((*profile)->owner) return Response::text(400, "cannot remove the vault owner");
  // The profile goes first: if it cannot be deleted, the request ends with the user's sessions,
  // sockets and policy entry untouched.
  if (Status s = user::remove_profile(*state.vault_root, id); !s)
    return text_error(s.error(), "failed to delete user: ");
  // The user's browsers are signed out at once, and their editors closed.
  if (state.sessions) state.sessions->remove_user(id);
  if (state.ws_user_sockets) state.ws_user_sockets->close_user(id);
  (void)acl::remove_user_from_policy(*state.vault_root, id);
  // Cleared after the policy edit; done earlier, a request in between could cache a decision from
  // the old policy again.
  clear_decisions(state);
  commit_policy(state, who, policy_file(state), "permissions: remove user " + id);
  return json_object({{"ok", true}});
}

Response save_table(const AppState& state, const SessionRole& who, const SavePermissionsRequest& body) {
  std::vector<acl::PermissionEntry> rows;
  // The caller has made sure the list is present. All rows are checked before anything is written,
  // so one bad role rejects the whole table. Roles are compared exactly here: "Admin" is refused,
  // although an invitation would accept it.
  for (const PermissionEntry& e : *body.permissions) {
    if (e.role != "admin" && e.role != "reader" && e.role != "editor")
      return Response::text(400, "invalid role '" + e.role + "' for user " + e.user_id);
    rows.push_back({e.user_id, e.role, e.scope});
  }
  // Has to be read before the save, which may change the mode; the comparison below needs the old
  // value.
  const acl::VisibilityMode before = acl::visibility_mode(*state.vault_root);
  auto written = acl::save_access_policy(*state.vault_root, rows, body.visibility_mode);
  if (!written) {
    // A Usage error means the policy library refused the submitted values, so it is answered with
    // 400 and without the explanation.
    if (written.error().kind() == ErrorKind::Usage) return Response::text(400, refusal_text(written.error()));
    return text_error(written.error(), "failed to write access.tvl: ");
  }
  clear_decisions(state);
  const acl::VisibilityMode after = acl::visibility_mode(*state.vault_root);
  // Open sockets hear of it only when the mode really changed; saving the same mode again sends
  // nothing. The cache is cleared by then, so a client that reacts by asking again is not judged
  // by old decisions.
  if (after != before && state.ws_hub)
    state.ws_hub->broadcast_all(collab::VisibilityModeChanged{std::string(acl::visibility_mode_text(before)),
                                                              std::string(acl::visibility_mode_text(after)),
                                                              admin_name(state, who.user_id)});
  commit_policy(state, who, ".skav/collab/access.tvl", "permissions: update access policy");
  return json_object({{"ok", true}, {"tvl_preview", *written}});
}

Response post_admin_permissions(const AppState& state, http::Request& request) {
  auto who = session_user_role(state, request);
  if (!who) return std::move(who.error());
  auto body = http::json_body<SavePermissionsRequest>(request);
  if (!body) return body.error().response();
  if (!is_admin(*who)) return Response::empty(403);
  // A removal wins when the body has both fields, and the permissions are then ignored. An empty
  // permissions list still counts as present and goes on to save_table with no rows.
  if (body->remove_user) return remove_user(state, *who, *body->remove_user);
  if (!body->permissions) return Response::text(400, "missing permissions or remove_user");
  return save_table(state, *who, *body);
}

}  // namespace

void add_admin_routes(RouteSet& routes) {
  using http::Method;
  // The default options fit all five: they wait on files, so they are blocking, and they test the
  // role themselves, so they count as gated and are served in collaborative mode too.
  routes.add(Area::admin, Method::Get, "/_admin/invite", get_admin_invite)
      .add(Area::admin, Method::Post, "/_admin/invite", post_admin_invite)
      .add(Area::admin, Method::Post, "/_admin/invite/revoke", post_admin_invite_revoke)
      .add(Area::admin, Method::Get, "/_admin/permissions", get_admin_permissions)
      .add(Area::admin, Method::Post, "/_admin/permissions", post_admin_permissions);
}

}  // namespace skav::web
