/*
 * Answers for the dashboard, sign-out, page preview and rescan. The dashboard first settles whose
 * it is; that owner then decides which pages are listed and whether admin rows, a session count
 * and an anti-forgery token are filled in. Dashboard and preview each read the shared index once
 * and put every page through the access checks, so a hidden page is left out or looks missing. The
 * rescan goes the other way: it loads the vault anew and installs the result as the index that
 * later requests read.
 */
#include "web/routes/dashboard_routes.hpp"

#include "base/fs/confined.hpp"
#include "base/html/html.hpp"
#include "base/time/time.hpp"
#include "render/render.hpp"
#include "site/layout.hpp"
#include "user/access_request.hpp"
#include "user/invite.hpp"
#include "user/profile.hpp"
#include "vault/change.hpp"
#include "vault/reindex.hpp"
#include "web/api.hpp"
#include "web/layers/sign_in.hpp"
#include "web/pages/server_pages.hpp"
#include "web/routes/route_support.hpp"
#include "web/services/access.hpp"
#include "web/services/recent_commits.hpp"
#include "web/services/rows.hpp"
#include "web/services/session.hpp"
#include "web/services/vault_index.hpp"

namespace skav::web {

namespace {

using http::Method;

constexpr std::size_t kRecentEdits = 20;

json::Value array_of(std::vector<json::Value> rows) { return json::Value(json::Value::Array(std::move(rows))); }

// Whose dashboard it is, as the page shows them.
struct Owner {
  std::string name, id, role;
  // The defaults from here on fit the local user: without admin or sign-in, the invite and request
  // lists, session count and token stay empty, although the role shown is "owner".
  bool is_admin = false;
  bool signed_in = false;
  std::string session_id{};
  std::uint64_t passkeys = 0;
};

// In single-user mode nobody signs in: the dashboard is the local user's,
// who may read every page.
tl::expected<Owner, http::Response> dashboard_owner(const AppState& state, const http::Request& request) {
  if (!state.collab) return Owner{.name = "Local user", .id = "single-user mode", .role = "owner"};
  auto session = require_session(state, request);
  if (!session) return tl::unexpected(server_page(state, 401, "signed_out.html"));
  auto profile = user::load_profile(*state.vault_root, session->user_id);
  // Two layers: the outer one fails when the profile cannot be loaded, the inner one is empty when
  // there is no such profile, which answers 404.
  if (!profile) return tl::unexpected(text_error(profile.error(), "failed to load profile: "));
  if (!*profile) return tl::unexpected(http::Response::text(404, "user profile not found"));
  const user::UserProfile& me = **profile;
  // Worked out from the profile and the vault together; the label and is_admin both come from this
  // one value, so they cannot disagree.
  const user::Role role = user::effective_role(me, *state.vault_root);
  return Owner{.name = me.name,
               .id = me.id,
               .role = std::string(role.as_str()),
               .is_admin = role == user::Role::Admin,
               .signed_in = true,
               .session_id = session->session_id,
               .passkeys = me.credentials.size()};
}

http::Response get_me(const AppState& state, const http::Request& request) {
  const std::string vault_name = site::vault_name_of(*state.vault_root);
  auto owner = dashboard_owner(state, request);
  if (!owner) return std::move(owner.error());
  const Owner& me = *owner;

  // No edit of a page hidden from the reader is listed.
  const Viewer viewer = viewer_for(state, request);
  const json::Value recent = array_of(recent_git_edits(state.git, kRecentEdits, viewer.unseen_paths()));
  const auto index = state.index->read();
  const Caller caller{.user_id = me.id};
  // Stays empty in single-user mode, where no page is held back. The lambda borrows state and
  // caller, so it must not outlive this request.
  ReadCheck readable;
  if (state.collab) readable = [&](std::string_view slug) { return may_read(state, caller, slug); };
  std::vector<json::Value> page_rows = dashboard_page_rows(*index, index->page_names(), readable);
  // Taken before the next line moves the rows away; it counts the rows built, not the pages of the
  // index.
  const std::uint64_t page_count = page_rows.size();
  const json::Value pages = array_of(std::move(page_rows));

  // Both start as empty arrays, so the template gets a list for a non-admin too, and a failed load
  // costs only its own section, not the page.
  json::Value invites = json::Value::Array{}, requests = json::Value::Array{};
  if (me.is_admin) {
    auto pending = user::invite::load_pending_invites(*state.vault_root);
    if (pending) invites = array_of(dashboard_invite_rows(*pending, time::unix_seconds_now()));
    auto asked = user::access_request::load_all(*state.vault_root);
    if (asked) requests = array_of(dashboard_access_request_rows(*asked));
  }
  const std::uint64_t sessions = me.signed_in && state.sessions ? state.sessions->count_live(me.id) : 0;
  const std::string csrf =
      me.signed_in && state.sessions ? state.sessions->csrf_token(me.session_id).value_or("") : std::string();
  return rendered_page(state, engine::render_dashboard(*current_renderer(state), vault_name,
                                                       {.csrf_token = csrf,
                                                        .user_name = me.name,
                                                        .user_id = me.id,
                                                        .role = me.role,
                                                        .is_admin = me.is_admin,
                                                        .recent_edits = recent,
                                                        .accessible_pages = pages,
                                                        .page_count = page_count,
                                                        .pending_invites = invites,
                                                        .access_requests = requests,
                                                        .active_sessions = sessions,
                                                        .passkey_count = me.passkeys,
                                                        .signed_in = me.signed_in}));
}

// Ends the session of the cookie in the store and has the browser forget
// both cookies; the anti-forgery check has passed on the way in.
http::Response post_logout(const AppState& state, const http::Request& request) {
  if (!state.collab || !state.sessions) return http::Response::text(404, "single-user mode has no sign-in");
  // Without a session cookie there is nothing to end, but the browser is still told to clear both
  // cookies.
  if (auto id = session_cookie_value(request.headers)) state.sessions->end(*id);
  // 303 makes the browser follow with a GET, so the form post is not repeated at the login page.
  http::Response r(303);
  r.headers.set("Location", "/auth/login");
  r.headers.set("Cache-Control", "no-store");
  // Added, not set: each cookie needs a Set-Cookie header of its own.
  r.headers.add("Set-Cookie", cleared_session_cookie(state.secure_cookies));
  r.headers.add("Set-Cookie", cleared_csrf_cookie(state.secure_cookies));
  return r;
}

http::Response preview_fragment(std::string html) { return http::Response::html(200, std::move(html)); }

// The name comes from the request path, so it is escaped before it enters the HTML. The status is
// 200, as for a real preview.
http::Response missing_preview(std::string_view name) {
  return preview_fragment("<em>" + html::html_escape(name) + " (does not exist)</em>");
}

http::Response get_preview(const AppState& state, const http::Request& request) {
  const std::string name = request.page_param("path");
  const auto index = state.index->read();
  const Viewer viewer = viewer_for(state, request);
  // A page hidden from the reader answers as a missing one.
  const Verdict v = resolve(state, *index, name, gate_caller(state, viewer.caller), GateAction::read);
  // Only show gets past the switch, and the code below counts on that for v.file. The default also
  // takes refused names, so they read as missing.
  switch (v.seen()) {
    case Sight::show: break;
    case Sight::restricted: return read_denied();
    default: return missing_preview(name);
  }
  // v.file is a position in the index the verdict was made from; looked up in a later index it
  // could name another page.
  const types::ParsedFile& f = index->files()[*v.file];
  // Read from disk now, not from the index, so a file removed since the last scan ends in the note
  // below.
  auto text = fs::ConfinedRoot(*state.vault_root).read_text(f.path);
  if (!text) return preview_fragment("<em>Could not read file.</em>");
  // Links are cut while the text is still markdown, where the brackets mark them; a reader with no
  // restrictions skips the pass.
  const std::string markdown = viewer.restricted() ? without_hidden_links(*text, viewer.denied_names()) : *text;
  return preview_fragment("<div class=\"font-semibold mb-1\">" + html::html_escape(f.page_name) +
                          "</div><div class=\"opacity-80\">" + render::render_preview_html(markdown) + "</div>");
}

struct ReindexCounts {
  std::uint64_t links = 0;
  std::uint64_t pages = 0;
};
constexpr auto json_shape(json::Of<ReindexCounts>) {
  return json::record<ReindexCounts>("ReindexCounts", json::field("links", &ReindexCounts::links),
                                     json::field("pages", &ReindexCounts::pages));
}

http::Response post_reindex_api(const AppState& state, const http::Request& request) {
  if (state.collab)
    if (auto who = require_identity(state, request); !who) return std::move(who.error());
  // The default scan, whatever the server was started with; nothing to
  // commit, the rest of the change service's steps as after any write.
  std::shared_ptr<const engine::VaultIndex> rebuilt;
  vault::ChangeRequest change{.root = *state.vault_root, .commit = false};
  // Installs the freshly loaded vault and keeps the index that came of it, so the reply counts
  // that one even if another change replaces it meanwhile.
  change.on_loaded = [&](const std::shared_ptr<const vault::LoadedVault>& v) {
    rebuilt = install(state, v);
    return true;
  };
  auto report = vault::apply_change(change);
  if (!report) return api_error(report.error().context("reindex failed: " + report.error().message()));
  // These failures do not undo the rescan: they are logged and the reply is still a success.
  for (const vault::ChangeFailure& f : report->failures) route_log(state, "warning: " + vault::failure_text(f));
  return api_success(ReindexCounts{rebuilt->graph().edges().size(), rebuilt->files().size()});
}

}  // namespace

// Copies the text link by link, leaving out hidden ones. With X hidden, "a ![[X]] b" has open 3
// and close 6: "a " is kept, the "!" dropped, and copying goes on at 8, giving "a  b" with both
// spaces.
std::string without_hidden_links(std::string_view markdown, const render::DeniedPages& denied) {
  std::string out;
  out.reserve(markdown.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t open = markdown.find("[[", at);
    // With no opening pair, close becomes npos too, so one test ends the loop for a missing "[["
    // and an unclosed one.
    const std::size_t close = open == std::string_view::npos ? open : markdown.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    const render::WikiTarget t = render::split_wikilink(markdown.substr(open + 2, close - open - 2));
    // Looked up by the page part alone. A page that is denied but not hidden keeps its link.
    const render::Visibility* v = denied.find(t.page_part);
    // When open equals at, no text lies between; the first test then keeps open - 1 from going
    // below zero and the length below from wrapping.
    const bool embed = open > at && markdown[open - 1] == '!';
    if (v && *v == render::Visibility::Hidden) {
      out.append(markdown.substr(at, open - at - (embed ? 1 : 0)));
    } else {
      out.append(markdown.substr(at, close + 2 - at));
    }
    at = close + 2;
  }
  // The text after the last closed link, including any unclosed "[[", is kept as it stands.
  out.append(markdown.substr(at));
  return out;
}

void add_dashboard_routes(RouteSet& routes) {
  routes.add(Area::main, Method::Get, "/_me", get_me)
      .add(Area::main, Method::Post, "/auth/logout", post_logout)
      .add(Area::main, Method::Get, "/preview/{*path}", get_preview)
      .add(Area::main, Method::Post, "/api/index", post_reindex_api);
}

}  // namespace skav::web
