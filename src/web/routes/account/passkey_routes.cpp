// Passkey sign-in (the sign-in page, the owner's bootstrap, the two steps
// of a WebAuthn authentication) and registration (the page and its two
// steps).
#include <algorithm>
#include "web/api.hpp"

#include "engine/context.hpp"
#include "http/extract.hpp"
#include "user/passkey.hpp"
#include "user/profile.hpp"
#include "web/layers/layers.hpp"
#include "web/layers/rate_limit.hpp"
#include "web/layers/sign_in.hpp"
#include "web/pages/server_pages.hpp"
#include "web/routes/account/account_common.hpp"
#include "web/routes/account/account_routes.hpp"
#include "web/routes/records.hpp"
#include "web/services/session.hpp"

namespace skav::web {

namespace {

using http::Response;
namespace passkey = user::passkey;
using account::redirect;

constexpr std::string_view kNoManager = "passkey manager not available";
constexpr std::string_view kBootstrapRemote =
    "bootstrap is only available on the server's machine; sign in at /auth/recovery";

std::optional<std::string> caller_id(const AppState& state, const http::Request& request) {
  auto caller = current_caller(state, request);
  if (!caller) return std::nullopt;
  return std::move(caller->user_id);
}

Response session_answer(const AppState& state, int status, std::string_view user_id, std::string body,
                        std::string_view location = {}) {
  Response r = status == 303 ? redirect(303, location) : Response::text(status, std::move(body));
  const std::string id = state.sessions ? state.sessions->create(user_id) : std::string();
  r.headers.add("Set-Cookie", session_cookie_long(id, state.secure_cookies));
  return r;
}

// A peer on the loopback network, asking directly: a forwarding header
// means a proxy on this machine relays someone else.
bool direct_loopback(const http::Request& request) {
  const std::string peer = client_key(request);
  const bool loopback = peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.");
  return loopback && !request.headers.has("Forwarded") && !request.headers.has("X-Forwarded-For") &&
         !request.headers.has("X-Real-IP");
}

bool has_passkeys(const AppState& state, std::string_view user_id) {
  auto list = passkey::load_passkeys(*state.vault_root, user_id);
  return !list || !list->empty();
}

// ---- sign-in ----

Response get_login(const AppState& state, http::Request& request) {
  if (current_caller(state, request)) return redirect(307, "/");
  const std::string name = account::vault_name(state);
  return account::render_page(state, [&](const engine::Renderer& r) { return engine::render_login(r, name); });
}

// Where a signed-in user opening the link belongs; none when nobody is.
std::optional<Response> signed_in_answer(const AppState& state, const http::Request& request) {
  auto user = caller_id(state, request);
  if (!user) return std::nullopt;
  auto list = passkey::load_passkeys(*state.vault_root, *user);
  if (list && !list->empty()) return redirect(307, "/");
  return redirect(307, account::registration_address(*user));
}

// The owner who may still sign in by the link, or the answer that ends
// the request: no owner, an owner with a passkey, a caller away from the
// server's machine.
tl::expected<user::UserProfile, Response> bootstrap_owner(const AppState& state, const http::Request& request,
                                                          int login_status) {
  auto profiles = user::list_profiles(*state.vault_root);
  if (!profiles) return tl::unexpected(text_error(profiles.error(), "failed to list profiles: "));
  auto owner = std::find_if(profiles->begin(), profiles->end(), [](const user::UserProfile& p) { return p.owner; });
  if (owner == profiles->end())
    return tl::unexpected(Response::text(409, "no owner profile found — run with --collab --init-owner first"));
  if (has_passkeys(state, owner->id)) return tl::unexpected(redirect(login_status, "/auth/login"));
  // A session without any credential: only for someone at the server.
  if (!direct_loopback(request)) return tl::unexpected(Response::text(403, std::string(kBootstrapRemote)));
  return std::move(*owner);
}

// The link's pages carry the token: never cached, and their address never
// sent to another site as a referrer (a policy of no referrer at all would
// make the browser post the form with the Origin "null").
Response link_page(Response r) {
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Referrer-Policy", "same-origin");
  return r;
}

// A link that signs in nobody any more (used, from an earlier start, or
// without its token): the way in is the recovery phrase.
Response spent_link_page(const AppState& state, bool had_token) {
  return link_page(server_page(state, had_token ? 410 : 200, "sign_in_link_used.html", {{"had_token", had_token}}));
}

// Opening the link only shows a page: a link previewer or another tab that
// fetches it signs nobody in and leaves it usable. The session comes from
// the page's own form.
Response get_auth_bootstrap(const AppState& state, http::Request& request) {
  if (auto answer = signed_in_answer(state, request)) return std::move(*answer);
  auto owner = bootstrap_owner(state, request, 307);
  if (!owner) return std::move(owner.error());
  auto q = http::query<BootstrapQuery>(request);
  const std::string token = q && q->token ? *q->token : std::string();
  if (!state.bootstrap || !state.bootstrap->live(token)) return spent_link_page(state, !token.empty());
  return link_page(server_page(state, 200, "owner_sign_in.html", {{"owner_name", owner->name}, {"token", token}}));
}

Response post_auth_bootstrap(const AppState& state, http::Request& request) {
  // Only the link's own page, from this very server, posts here.
  if (!same_origin(request, state.hostname)) return Response::text(403, "forbidden origin");
  auto form = http::form<BootstrapForm>(request);
  if (!form) return form.error().response();
  if (auto answer = signed_in_answer(state, request)) {
    answer->status = 303;
    return std::move(*answer);
  }
  auto owner = bootstrap_owner(state, request, 303);
  if (!owner) return std::move(owner.error());
  if (!state.bootstrap || !state.bootstrap->redeem(form->token)) return spent_link_page(state, true);
  return session_answer(state, 303, owner->id, {}, account::registration_address(owner->id));
}

Response post_passkey_auth_start(const AppState& state, http::Request&) {
  if (!state.passkeys) return Response::text(500, std::string(kNoManager));
  auto profiles = user::list_profiles(*state.vault_root);
  if (!profiles) return text_error(profiles.error(), "failed to list profiles: ");
  std::vector<passkey::PasskeyRecord> all;
  std::string key;
  for (const user::UserProfile& p : *profiles) {
    auto list = passkey::load_passkeys(*state.vault_root, p.id);
    if (!list || list->empty()) continue;
    if (key.empty()) key = p.id;
    all.insert(all.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
  if (all.empty()) return Response::text(400, "no users with passkeys found");
  auto options = state.passkeys->start_authentication(key, all);
  if (!options) return text_error(options.error(), "authentication start failed: ");
  return Response::json(200, std::move(*options));
}

// The new counter and backup flags of the credential that signed in.
void record_use(const AppState& state, std::string_view user_id, const passkey::AuthenticationResult& result) {
  auto lock = user::lock_users(*state.vault_root);
  if (!lock) return;
  auto list = passkey::load_passkeys(*state.vault_root, user_id);
  if (!list) return;
  for (passkey::PasskeyRecord& r : *list) {
    if (r.cred.cred_id != result.cred_id) continue;
    if (result.counter > r.cred.counter) r.cred.counter = result.counter;
    r.cred.backup_state = result.backup_state;
    if (result.backup_eligible) r.cred.backup_eligible = true;
  }
  (void)passkey::save_passkeys(*state.vault_root, user_id, *list);
}

Response post_passkey_auth_finish(const AppState& state, http::Request& request) {
  auto body = http::json_body<json::Value>(request);
  if (!body) return body.error().response();
  if (!state.passkeys) return Response::text(500, std::string(kNoManager));
  auto credential = json::from_value<passkey::AssertionCredential>(*body);
  if (!credential) return Response::text(400, "invalid credential: " + credential.error().message());
  auto profiles = user::list_profiles(*state.vault_root);
  if (!profiles) return text_error(profiles.error(), "failed to list profiles: ");
  auto result = state.passkeys->finish_authentication(*credential);
  if (!result) return Response::text(401, "authentication failed");
  // The user is whoever holds the credential now.
  for (const user::UserProfile& p : *profiles) {
    auto list = passkey::load_passkeys(*state.vault_root, p.id);
    if (!list) continue;
    if (std::none_of(list->begin(), list->end(),
                     [&](const passkey::PasskeyRecord& r) { return r.cred.cred_id == result->cred_id; }))
      continue;
    record_use(state, p.id, *result);
    return session_answer(state, 200, p.id, "authenticated");
  }
  return Response::text(401, "authentication failed");
}

// ---- registration ----

// Registering needs the user's own session, in every mode: a passkey made
// while collaborative mode is off signs in once it is on.
std::optional<Response> identity_check(const AppState& state, const http::Request& request, std::string_view user_id) {
  auto caller = caller_id(state, request);
  if (!caller) return Response::text(401, "authentication required");
  if (*caller != user_id) return Response::text(403, "cannot register a passkey for another user");
  return std::nullopt;
}

std::optional<Response> rate_check(const AppState& state, std::string_view user_id) {
  if (!state.rate_limiters || !state.rate_limiters->register_) return std::nullopt;
  if (auto wait = state.rate_limiters->register_->check(user_id)) return too_many_requests(*wait);
  return std::nullopt;
}

Response get_passkey_register(const AppState& state, http::Request& request) {
  auto params = http::query<PasskeyRegisterParams>(request);
  if (!params) return params.error().response();
  if (!caller_id(state, request)) return redirect(307, "/auth/bootstrap");
  const std::string name = account::vault_name(state);
  const std::string user_id = params->user_id.value_or("");
  return account::render_page(
      state, [&](const engine::Renderer& r) { return engine::render_passkey_register(r, name, user_id); });
}

Response post_passkey_register_start(const AppState& state, http::Request& request) {
  auto body = http::json_body<PasskeyApiRequest>(request);
  if (!body) return body.error().response();
  if (auto refused = identity_check(state, request, body->user_id)) return std::move(*refused);
  if (auto refused = rate_check(state, body->user_id)) return std::move(*refused);
  if (!state.passkeys) return Response::text(500, std::string(kNoManager));
  auto profile = user::load_profile(*state.vault_root, body->user_id);
  if (!profile) return text_error(profile.error(), "failed to load profile: ");
  if (!*profile) return Response::text(404, "user not found: " + body->user_id);
  auto existing = passkey::load_passkeys(*state.vault_root, body->user_id);
  auto options = state.passkeys->start_registration(body->user_id, (*profile)->name,
                                                    existing ? *existing : std::vector<passkey::PasskeyRecord>{});
  if (!options) return text_error(options.error(), "registration start failed: ");
  return Response::json(200, std::move(*options));
}

// Whether any user already holds the credential id.
bool registered_anywhere(const AppState& state, std::string_view cred_id) {
  auto profiles = user::list_profiles(*state.vault_root);
  if (!profiles) return false;
  return std::any_of(profiles->begin(), profiles->end(), [&](const user::UserProfile& p) {
    auto list = passkey::load_passkeys(*state.vault_root, p.id);
    return list && std::any_of(list->begin(), list->end(),
                               [&](const passkey::PasskeyRecord& r) { return r.cred.cred_id == cred_id; });
  });
}

// Appends the record under the users' lock; an unreadable file is not
// replaced by a list of one.
Status append_passkey(const AppState& state, std::string_view user_id, const passkey::PasskeyRecord& record) {
  auto lock = user::lock_users(*state.vault_root);
  if (!lock) return fail(std::move(lock.error()));
  auto list = passkey::load_passkeys(*state.vault_root, user_id);
  if (!list) return fail(std::move(list.error()));
  list->push_back(record);
  return passkey::save_passkeys(*state.vault_root, user_id, *list);
}

Response post_passkey_register_finish(const AppState& state, http::Request& request) {
  auto body = http::json_body<json::Value>(request);
  if (!body) return body.error().response();
  const json::Value* id = body->find("user_id");
  if (id == nullptr || !id->is_string()) return Response::text(400, "missing user_id");
  const std::string user_id = id->as_string();
  if (auto refused = identity_check(state, request, user_id)) return std::move(*refused);
  if (auto refused = rate_check(state, user_id)) return std::move(*refused);
  if (!state.passkeys) return Response::text(500, std::string(kNoManager));
  json::Value credential_value = *body;
  credential_value.as_object().erase("user_id");
  auto credential = json::from_value<passkey::RegisterCredential>(credential_value);
  if (!credential) return Response::text(400, "invalid credential response: " + credential.error().message());
  auto record = state.passkeys->finish_registration(user_id, *credential);
  if (!record) return Response::text(400, "registration failed: " + record.error().message());
  if (registered_anywhere(state, record->cred.cred_id))
    return Response::text(400, "registration failed: credential already registered");
  if (Status s = append_passkey(state, user_id, *record); !s) return text_error(s.error(), "failed to save passkey: ");
  const user::WebAuthnCredential summary = passkey::credential_summary(*record, engine::context::utc_now_string());
  (void)user::update_profile(*state.vault_root, user_id, [&](user::UserProfile& p) -> Status {
    p.credentials.push_back(summary);
    return {};
  });
  // The owner's sessions taken before a credential existed (bootstrap,
  // recovery) end here; the registering browser gets a fresh one.
  auto profile = user::load_profile(*state.vault_root, user_id);
  if (profile && *profile && (*profile)->owner && state.sessions) {
    state.sessions->remove_user(user_id);
    return session_answer(state, 200, user_id, "passkey registered");
  }
  return Response::text(200, "passkey registered");
}

}  // namespace

void add_passkey_routes(RouteSet& routes) {
  using http::Method;
  routes.add(Area::sign_in, Method::Get, "/auth/login", get_login)
      .add(Area::sign_in, Method::Post, "/api/passkey/auth/start", post_passkey_auth_start)
      .add(Area::sign_in, Method::Post, "/api/passkey/auth/finish", post_passkey_auth_finish)
      .add(Area::sign_in, Method::Get, "/auth/bootstrap", get_auth_bootstrap)
      .add(Area::sign_in, Method::Post, "/auth/bootstrap", post_auth_bootstrap)
      .add(Area::sign_in, Method::Get, "/passkey/register", get_passkey_register)
      .add(Area::sign_in, Method::Post, "/api/passkey/register/start", post_passkey_register_start)
      .add(Area::sign_in, Method::Post, "/api/passkey/register/finish", post_passkey_register_finish);
}

}  // namespace skav::web
