// Account recovery (the phrase shown once and its confirmation, the
// phrase sign-in form, the signed-challenge sign-in) and invitation
// acceptance.
#include <algorithm>

#include "acl/policy_file.hpp"
#include "base/crypto/crypto.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "engine/context.hpp"
#include "http/extract.hpp"
#include "user/challenge.hpp"
#include "user/invite.hpp"
#include "user/profile.hpp"
#include "user/recovery.hpp"
#include "web/api.hpp"
#include "web/layers/rate_limit.hpp"
#include "web/layers/sign_in.hpp"
#include "web/pages/server_pages.hpp"
#include "web/routes/account/account_common.hpp"
#include "web/routes/account/account_routes.hpp"
#include "web/routes/records.hpp"
#include "web/services/session.hpp"
#include "web/status.hpp"

namespace skav::web {

namespace {

using account::redirect;
using http::Response;

// The phrase page's own policy: nothing from other origins.
constexpr std::string_view kRecoveryShowCsp =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self' wss:; font-src 'self'; frame-ancestors 'none'";

// Gives the signed-in user's id, or nothing when the request carries no usable session. The phrase
// handlers compare it with the user id named in the request, so that a session for one account
// cannot act on another.
std::optional<std::string> caller_id(const AppState& state, const http::Request& request) {
  auto caller = current_caller(state, request);
  if (!caller) return std::nullopt;
  return std::move(caller->user_id);
}

// Signs the user in on top of an answer the handler has already built, whether a page, JSON or a
// redirect. The cookie is added rather than set, so it can stand beside another Set-Cookie header,
// as in post_auth_accept.
Response with_session(const AppState& state, Response r, std::string_view user_id) {
  const std::string id = state.sessions ? state.sessions->create(user_id) : std::string();
  r.headers.add("Set-Cookie", session_cookie(id, state.secure_cookies));
  return r;
}

// ---- the phrase, shown once ----

Response get_recovery_show(const AppState& state, http::Request& request) {
  auto params = http::query<RecoveryShowParams>(request);
  if (!params) return params.error().response();
  const std::string name = account::vault_name(state);
  const std::string user_id = params->user_id.value_or("");
  // A missing parameter and an empty one end the same way, since value_or has already made them
  // equal.
  if (user_id.empty()) return Response::text(400, "missing user_id parameter");
  // The session is checked before the profile is loaded, so the 404 and 410 answers below reach
  // nobody but the account's own user.
  auto caller = caller_id(state, request);
  if (!caller) return Response::text(401, "authentication required");
  if (*caller != user_id) return Response::text(403, "cannot access another user's recovery phrase");
  auto profile = user::load_profile(*state.vault_root, user_id);
  if (!profile) return text_error(profile.error(), "failed to load profile: ");
  if (!*profile) return Response::text(404, "user not found");
  // A stored key means a phrase was already confirmed. Showing a new one would hand out words that
  // do not match the key sign-in compares with.
  if (!(*profile)->recovery_pubkey.empty())
    return Response::text(410, "recovery phrase has already been generated for this user");
  // Nothing is saved here. Until the user confirms, each opening of the page makes a new phrase,
  // and the key that counts is the one the page posts back to post_recovery_confirm.
  auto phrase = user::recovery::generate_recovery_phrase();
  if (!phrase) return text_error(phrase.error(), "failed to generate recovery phrase: ");
  std::vector<std::string> words;
  // Splits on single spaces. With "ab cd", the first pass finds the space at 2, stores "ab" and
  // leaves "cd"; the second finds no space, stores "cd" whole and empties the rest, which ends the
  // loop.
  for (std::string_view rest = phrase->phrase.text(); !rest.empty();) {
    const std::size_t space = rest.find(' ');
    words.emplace_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  const std::string continue_url = account::registration_address(user_id);
  const std::string csrf = account::csrf_token_of(state, request);
  const engine::RecoveryShowInput in{.mnemonic = phrase->phrase.text(),
                                     .words = words,
                                     .continue_url = continue_url,
                                     .user_id = user_id,
                                     .recovery_pubkey = phrase->public_key,
                                     .csrf_token = csrf};
  Response r = account::render_page(
      state, [&](const engine::Renderer& rr) { return engine::render_recovery_show(rr, name, in); });
  // These are separate copies of the secret words, so they are wiped here. This has to follow the
  // rendering, which reads them, and it comes before the status test so that a failed rendering
  // wipes them too.
  for (std::string& w : words) crypto::memzero(w.data(), w.size());
  if (r.status != 200) return r;
  // The body holds the phrase in clear text, so neither the browser nor a proxy may keep a copy to
  // show again later.
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Content-Security-Policy", kRecoveryShowCsp);
  return r;
}

// Stores the public key of the phrase the user has just been shown. The form supplies the key and
// not the words, so the profile never holds anything the phrase could be read from.
Response post_recovery_confirm(const AppState& state, http::Request& request) {
  auto form = http::form<RecoveryConfirmForm>(request);
  if (!form) return form.error().response();
  // An empty optional is unequal to every string, so this one test refuses both a request without
  // a session and a session of another user.
  if (caller_id(state, request) != form->user_id) return Response::empty(401);
  auto profile = user::load_profile(*state.vault_root, form->user_id);
  if (!profile || !*profile) return Response::text(404, "user not found");
  const std::string next = account::registration_address(form->user_id);
  // A form sent twice, or sent from an older copy of the page, moves on to passkey registration
  // and leaves the stored key as it is.
  if (!(*profile)->recovery_pubkey.empty()) return redirect(303, next);
  // Only a real Ed25519 key, in the one text form sign-in compares with.
  auto key = user::recovery::parse_public_key_text(form->recovery_pubkey);
  // Parsing alone would also let through a different spelling of the same key. post_auth_recovery
  // compares the stored text with text from public_key_text, so a key saved in another form would
  // never match its own phrase.
  if (!key || user::recovery::public_key_text(*key) != form->recovery_pubkey)
    return Response::text(400, "invalid recovery_pubkey");
  Status saved = user::update_profile(*state.vault_root, form->user_id, [&](user::UserProfile& p) -> Status {
    // Tested again on the profile handed to the update, which may be newer than the copy loaded
    // above. If another confirmation got in between, the first key stands and this request is
    // still redirected.
    if (p.recovery_pubkey.empty()) p.recovery_pubkey = form->recovery_pubkey;
    return {};
  });
  if (!saved) return text_error(saved.error(), "failed to save profile: ");
  return redirect(303, next);
}

// ---- sign-in with the phrase ----

Response get_auth_recovery(const AppState& state, http::Request&) {
  return server_page(state, 200, "recover_account.html");
}

// Signs in by name and phrase: collects the profiles with that name, derives the key pair from the
// phrase and looks for the profile whose stored public key equals the derived one. Names need not
// be unique, so it is the key that decides which account is meant.
Response post_auth_recovery(const AppState& state, http::Request& request) {
  auto form = http::form<RecoveryFormData>(request);
  if (!form) return form.error().response();
  // The typed name is trimmed and lowercased, while stored names are just lowercased: " Ada "
  // finds a profile called "ADA". Names saved by post_auth_accept are already trimmed.
  const std::string wanted = text::to_lower(text::trim_white_space(form->name));
  const std::string_view phrase = text::trim_white_space(form->mnemonic);
  auto profiles = user::list_profiles(*state.vault_root);
  // A failure answers with its kind's status and its own words.
  if (!profiles) return recovery_failed_page(state, http_status(profiles.error().kind()), profiles.error().one_line());
  // Holds pointers into the profiles vector, as does match further down, so that vector must not
  // be changed or moved from before the answer is built.
  std::vector<const user::UserProfile*> named;
  for (const user::UserProfile& p : *profiles)
    if (text::to_lower(p.name) == wanted) named.push_back(&p);
  if (named.empty()) return recovery_failed_page(state, 400, "No account found with that name.");
  // One profile with a key is enough to go on; the refusal is for the case where none of the
  // namesakes has one.
  if (std::all_of(named.begin(), named.end(), [](const auto* p) { return p->recovery_pubkey.empty(); }))
    return recovery_failed_page(state, 400, "This account has no recovery key set up.");
  auto key = user::recovery::derive_recovery_keypair(phrase);
  if (!key) return recovery_failed_page(state, 400, "Invalid recovery phrase. Check your 12 words and try again.");
  const std::string derived = user::recovery::public_key_text(key->public_key);
  // Every profile of the name is compared, each in constant time.
  const user::UserProfile* match = nullptr;
  // The comparison stands before the null test on purpose: the other way round, && would skip it
  // for the profiles after a match and the time taken would show where the match was. If two
  // profiles share a key, the first wins.
  for (const user::UserProfile* p : named)
    if (crypto::constant_time_eq(derived, p->recovery_pubkey) && match == nullptr) match = p;
  if (match == nullptr) return recovery_failed_page(state, 401, "Recovery phrase does not match this account.");
  Response welcome = server_page(state, 200, "recovery_success.html",
                                 {{"user_name", match->name}, {"next_href", account::registration_address(match->id)}});
  return with_session(state, std::move(welcome), match->id);
}

// ---- sign-in with a signed challenge ----

std::optional<Response> recover_rate_check(const AppState& state, std::string_view user_id) {
  // The allowance is counted per user id named in the request, as nobody is signed in yet. Both
  // steps of the challenge sign-in draw on the same limiter, so one complete sign-in takes two
  // checks.
  if (!state.rate_limiters || !state.rate_limiters->recover) return std::nullopt;
  if (auto wait = state.rate_limiters->recover->check(user_id)) return too_many_requests(*wait);
  return std::nullopt;
}

// The profile with a recovery key, or the refusal.
tl::expected<user::UserProfile, Response> recoverable(const AppState& state, std::string_view user_id) {
  // The result has two levels: an error means the profile could not be loaded, while an empty
  // optional inside a success means there is no such user. Both must be ruled out before the
  // double dereference at the end.
  auto profile = user::load_profile(*state.vault_root, user_id);
  if (!profile) return tl::unexpected(text_error(profile.error(), "failed to load profile: "));
  if (!*profile) return tl::unexpected(Response::text(404, "user not found"));
  if ((*profile)->recovery_pubkey.empty()) return tl::unexpected(Response::text(400, "user has no recovery key"));
  return std::move(**profile);
}

// First step of the challenge sign-in: hands out a challenge that the client signs with the
// private key derived from its phrase and returns to post_auth_recover. The phrase itself stays
// with the client.
Response get_auth_recover(const AppState& state, http::Request& request) {
  auto q = http::query<RecoverQuery>(request);
  if (!q) return q.error().response();
  if (auto refused = recover_rate_check(state, q->user)) return std::move(*refused);
  auto profile = recoverable(state, q->user);
  if (!profile) return std::move(profile.error());
  if (!state.recovery_challenges) return Response::text(500, "recovery challenges not available");
  auto challenge = state.recovery_challenges->issue(q->user);
  if (!challenge) {
    const std::string& m = challenge.error().message();
    // The status is chosen by the wording of the error, so rewording the "too many" message where
    // it is raised would turn this 429 into a 500.
    return Response::text(m.starts_with("too many") ? 429 : 500, m);
  }
  json::Value::Object body{{"challenge", crypto::base64url_encode(*challenge)}};
  return Response::json(200, json::to_compact(json::Value(std::move(body))).value_or("{}"));
}

// Second step: the client returns the challenge followed by its signature. The rate limit and the
// profile are checked again, because this request can arrive without the first one.
Response post_auth_recover(const AppState& state, http::Request& request) {
  auto body = http::json_body<RecoverRequest>(request);
  if (!body) return body.error().response();
  if (auto refused = recover_rate_check(state, body->user_id)) return std::move(*refused);
  auto profile = recoverable(state, body->user_id);
  if (!profile) return std::move(profile.error());
  auto reply = crypto::base64url_decode(body->challenge_response);
  if (!reply) return Response::text(400, "invalid base64url encoding");
  // The fixed offsets below rely on this length: bytes 0 to 31 are the challenge and bytes 32 to
  // 95 the signature. A shorter reply would be read past its end.
  if (reply->size() != 96)
    return Response::text(400, "challenge_response must be 96 bytes (32 challenge + 64 signature)");
  if (!state.recovery_challenges) return Response::text(500, "recovery challenges not available");
  user::Challenge challenge{};
  std::copy_n(reply->begin(), 32, challenge.begin());
  // The challenge must be one accepted for this user before the signature counts. A correct
  // signature over any other 32 bytes ends as 400, and one that comes too late as 410.
  switch (state.recovery_challenges->consume(body->user_id, challenge)) {
    case user::ChallengeStatus::Unknown: return Response::text(400, "unknown challenge");
    case user::ChallengeStatus::Expired: return Response::text(410, "challenge expired");
    case user::ChallengeStatus::Valid: break;
  }
  auto ok = user::recovery::verify_challenge_signature(profile->recovery_pubkey, crypto::View(reply->data(), 32),
                                                       crypto::View(reply->data() + 32, 64));
  // An error means the check could not be carried out, whereas false means it ran and the
  // signature does not fit the stored key.
  if (!ok) return text_error(ok.error(), "verification error: ");
  if (!*ok) return Response::text(401, "invalid signature");
  const std::string next = account::registration_address(body->user_id);
  json::Value::Object answer{{"redirect", next}, {"status", "ok"}};
  return with_session(state, Response::json(200, json::to_compact(json::Value(std::move(answer))).value_or("{}")),
                      body->user_id);
}

// ---- invitation acceptance ----

Response invite_refusal(const Error& e) {
  // The cause is read from the error's text: a message containing "expired" becomes 410 and
  // everything else 400. Changing that word where the token is verified would change the status
  // here.
  if (e.message().find("expired") != std::string::npos) return Response::text(410, "invitation has expired");
  return Response::text(400, "invalid invitation: " + e.message());
}

// The account an earlier acceptance of the invitation made while it still
// waits for its phrase, when the request comes from the browser that
// accepted it (the secret of its invitation cookie matches): an invitee
// who left between creating the account and confirming the phrase takes it
// up again with the same link, until the link expires. Anyone else holding
// the link finds it used.
std::optional<user::UserProfile> unconfirmed_account(const AppState& state, std::string_view nonce,
                                                     const http::Request& request) {
  auto secret = cookie_value(request.headers, kInviteCookieName);
  if (!secret) return std::nullopt;
  auto used = user::invite::used_nonce(*state.vault_root, nonce);
  // The account and the hash are missing when bind_nonce_user did not succeed for this invitation.
  // There is then nothing to compare the cookie with, and the link counts as used.
  if (!used || !*used || !(*used)->user_id || !(*used)->resume_hash) return std::nullopt;
  // Must be formed exactly as in post_auth_accept, as the hex text of the SHA-256 of the secret. A
  // change on one side alone would keep invitees from resuming.
  const std::string presented = crypto::hex_encode(crypto::sha256(crypto::View(*secret)));
  if (!crypto::constant_time_eq(crypto::View(presented), crypto::View(*(*used)->resume_hash))) return std::nullopt;
  auto profile = user::load_profile(*state.vault_root, *(*used)->user_id);
  if (!profile || !*profile) return std::nullopt;
  // A recovery key or a passkey means the account has its own way in. From then on the invitation
  // no longer opens it, even with the right cookie.
  if (!(*profile)->recovery_pubkey.empty() || !(*profile)->credentials.empty()) return std::nullopt;
  return std::move(**profile);
}

// Shows the invitation without spending it: the nonce is looked up here and consumed in
// post_auth_accept, so opening or reloading the link leaves it usable.
Response get_auth_accept(const AppState& state, http::Request& request) {
  auto q = http::query<AcceptQuery>(request);
  if (!q) return q.error().response();
  const std::string name = account::vault_name(state);
  if (!q->token || q->token->empty()) return Response::text(400, "missing token parameter");
  auto claims = user::invite::verify_invite_token(*state.vault_root, *q->token);
  if (!claims) return invite_refusal(claims.error());
  auto used = user::invite::is_nonce_used(*state.vault_root, claims->nonce);
  if (!used) return text_error(used.error(), "failed to check nonce: ");
  if (*used && !unconfirmed_account(state, claims->nonce, request))
    return Response::text(410, "invitation has already been used");
  std::string inviter = claims->iss;
  // If the inviter's profile cannot be loaded or no longer exists, the page shows the issuer's id
  // instead of a name; the invitation remains valid.
  if (auto p = user::load_profile(*state.vault_root, claims->iss); p && *p) inviter = (*p)->name;
  std::optional<std::string_view> pages;
  if (claims->pages) pages = *claims->pages;
  const engine::InviteAcceptInput in{.token = *q->token, .inviter = inviter, .role = claims->role, .pages = pages};
  return account::render_page(state,
                              [&](const engine::Renderer& r) { return engine::render_invite_accept(r, name, in); });
}

std::size_t scalar_count(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes, which have the form 10xxxxxx. "é" is
  // C3 A9: C3 masked gives C0 and counts, A9 masked gives 80 and does not, so the result is 1. The
  // limit of 64 is thus in code points, not bytes.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Accepts an invitation in one of two ways: an unspent nonce creates the account, and a spent one
// lets the same browser resume an account still waiting for its phrase. Both end with a new
// session and a redirect to the phrase page.
Response post_auth_accept(const AppState& state, http::Request& request) {
  auto form = http::form<AcceptForm>(request);
  if (!form) return form.error().response();
  if (state.rate_limiters && state.rate_limiters->accept)
    if (auto wait = state.rate_limiters->accept->check(form->token)) return too_many_requests(*wait);
  const std::string name(text::trim_white_space(form->name));
  // Checked before the nonce is consumed, so a rejected name does not use up the invitation.
  if (name.empty() || scalar_count(name) > 64) return Response::text(400, "name must be 1-64 characters");
  auto claims = user::invite::verify_invite_token(*state.vault_root, form->token);
  if (!claims) return invite_refusal(claims.error());
  // Consumed before anything is created, so that a repeated submission finds the nonce spent and
  // takes the resume path instead of making a second account.
  auto fresh = user::invite::consume_nonce(*state.vault_root, claims->nonce, claims->exp);
  if (!fresh) return text_error(fresh.error(), "failed to consume nonce: ");
  if (!*fresh) {
    auto again = unconfirmed_account(state, claims->nonce, request);
    if (!again) return Response::text(410, "invitation has already been used");
    if (Status s = user::update_profile(*state.vault_root, again->id,
                                        [&](user::UserProfile& p) -> Status {
                                          // The invitee may type another name this time. The id
                                          // stays the one generated from the first name, so
                                          // whatever already refers to the account still holds.
                                          p.name = name;
                                          return {};
                                        });
        !s)
      return text_error(s.error(), "failed to save profile: ");
    // The first attempt's browser keeps no way in.
    if (state.sessions) state.sessions->remove_user(again->id);
    // The new session has to be created after remove_user, which would otherwise end it along with
    // the old ones.
    Response r = with_session(state, Response(302), again->id);
    r.headers.set("Location", "/recovery/show?user_id=" + again->id);
    return r;
  }
  user::UserProfile profile;
  profile.id = user::generate_user_id(name);
  profile.name = name;
  profile.created_at = engine::context::utc_now_string();
  profile.invited_by = claims->iss;
  // The profile comes first because the steps below refer to its id. A failure here ends the
  // request; later failures are at most logged, since the account exists by then and the user can
  // go on.
  if (Status s = user::save_profile(*state.vault_root, profile); !s)
    return text_error(s.error(), "failed to create profile: ");
  // Only this browser may take the account up again: it keeps the secret,
  // the vault only its hash.
  auto secret = crypto::random_hex(32);
  if (secret) {
    const std::string hash = crypto::hex_encode(crypto::sha256(crypto::View(*secret)));
    if (Status s = user::invite::bind_nonce_user(*state.vault_root, claims->nonce, profile.id, hash); !s) {
      account::warn("warning: failed to record the invitation's account: " + s.error().message());
      // Dropping the secret makes the test below skip the invitation cookie, which would match no
      // recorded hash.
      secret = tl::unexpected(Error("not recorded"));
    }
  }
  // Role and pages come from the verified token, not from the form, so the invitee cannot choose
  // their own access.
  if (Status s = acl::append_access_grant(*state.vault_root, profile.id, claims->role, claims->pages); !s)
    account::warn("warning: failed to write access.tvl: " + s.error().message());
  (void)user::invite::remove_pending_invite(*state.vault_root, claims->nonce);
  // The cookie first, then where to go.
  Response r = with_session(state, Response(302), profile.id);
  if (secret) {
    const std::uint64_t now = time::unix_seconds_now();
    // The cookie lasts as long as the invitation: with exp 1000 and now 400 it gets 600 seconds.
    // The comparison guards the unsigned subtraction, which would wrap to a huge lifetime if the
    // invitation ran out during this request.
    r.headers.add("Set-Cookie",
                  invite_cookie(*secret, claims->exp > now ? claims->exp - now : 0, state.secure_cookies));
  }
  // get_recovery_show answers 401 without a session for this very user, so the redirect depends on
  // the session cookie sent in the same response.
  r.headers.set("Location", "/recovery/show?user_id=" + profile.id);
  return r;
}

}  // namespace

void add_recovery_routes(RouteSet& routes) {
  using http::Method;
  // The addresses are easily confused: /auth/recover is the challenge pair that answers in JSON,
  // /auth/recovery the form for typing the phrase. The two /recovery routes sit in the sign-in
  // area too, and their handlers check the session themselves.
  routes.add(Area::sign_in, Method::Get, "/auth/recover", get_auth_recover)
      .add(Area::sign_in, Method::Post, "/auth/recover", post_auth_recover)
      .add(Area::sign_in, Method::Get, "/recovery/show", get_recovery_show)
      .add(Area::sign_in, Method::Post, "/recovery/confirm", post_recovery_confirm)
      .add(Area::sign_in, Method::Get, "/auth/recovery", get_auth_recovery)
      .add(Area::sign_in, Method::Post, "/auth/recovery", post_auth_recovery)
      .add(Area::sign_in, Method::Get, "/auth/accept", get_auth_accept)
      .add(Area::sign_in, Method::Post, "/auth/accept", post_auth_accept);
}

}  // namespace skav::web
