// The account routes over the real route table in collaborative mode: the
// owner's bootstrap, passkey registration and sign-in with a software
// authenticator, recovery by phrase and by a challenge signed in Python,
// invitation acceptance, administration and the websocket ticket.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "collab/tickets.hpp"
#include "collab_fixture.hpp"
#include "user/challenge.hpp"
#include "user/invite.hpp"
#include "user/oracle.hpp"
#include "user/passkey.hpp"
#include "user/soft_authenticator.hpp"
#include "web/pages/server_pages.hpp"
#include "web/sent_body.hpp"
#include "web/services/theme_renderer.hpp"

namespace skav::web {
namespace {

using http::Method;
using skav::testing::CollabVault;
using skav::testing::SoftAuthenticator;
using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr const char* kOrigin = "http://localhost:3000";
// The token of the owner's sign-in link the fixture's server printed.
constexpr const char* kLinkToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A complete server for one test: vault, state and route table, called without a network. Since
// each instance has state of its own, a test that has used up a request limit or needs empty
// stores simply makes another Account.
struct Account {
  CollabVault v;
  http::Router app;
  explicit Account(const std::string& policy = testing::kHiddenPolicy) : v(policy) {
    auto m = user::passkey::PasskeyManager::make("localhost", kOrigin, "skav vault");
    EXPECT_TRUE(m);
    v.state->passkeys = *m;
    v.state->renderer = std::make_shared<TemplateRenderer>(v.vault.root(), "default");
    v.state->recovery_challenges = std::make_shared<user::RecoveryChallengeStore>();
    v.state->ws_tickets = std::make_shared<collab::TicketStore>();
    // The state gets a hash of the token, not its text, so the tests keep the text themselves in
    // order to present it.
    v.state->bootstrap = std::make_shared<BootstrapLink>(BootstrapLink::hash_of(kLinkToken));
    // Comes last, once the services that the routes work with are in the state passed to it.
    app = build_app(v.state, {});
  }

  // Sends one request through the router. The target is split at its first question mark:
  // "/auth/accept?token=x" gives the path "/auth/accept" and the query "token=x", while q.target
  // keeps the whole. Without a question mark, find returns npos and substr takes everything as the
  // path. The default peer is loopback, so a test of a remote client has to pass its own.
  http::Response call(Method method, std::string target, Headers headers = {}, std::string body = {},
                      std::string peer = "127.0.0.1:40000") const {
    http::Request q;
    q.method = method;
    const std::size_t mark = target.find('?');
    q.path = target.substr(0, mark);
    if (mark != std::string::npos) q.query = target.substr(mark + 1);
    q.target = target;
    q.peer = std::move(peer);
    for (auto& [k, val] : headers) q.headers.add(k, val);
    // As a browser at the server's machine addresses it.
    if (!q.headers.has("Host")) q.headers.add("Host", "127.0.0.1:3000");
    q.body = std::move(body);
    return testing::with_sent_body(app.handle(q));
  }
  // The headers are taken by value, so adding the content type leaves the caller's list, often
  // reused for several requests, as it was.
  http::Response json(std::string target, std::string body, Headers headers = {}) const {
    headers.emplace_back("Content-Type", "application/json");
    return call(Method::Post, std::move(target), std::move(headers), std::move(body));
  }
  http::Response form(std::string target, std::string body, Headers headers = {}) const {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return call(Method::Post, std::move(target), std::move(headers), std::move(body));
  }
  // The owner's press of the link page's button, as the browser posts it.
  http::Response bootstrap(std::string token = kLinkToken, Headers headers = {{"Origin", "http://127.0.0.1:3000"}},
                           std::string peer = "127.0.0.1:40000") const {
    // The defaults form the one accepted combination, and a test replaces a single part to see it
    // refused. The token is put into the form unescaped, which suits the hexadecimal tokens used
    // here but not arbitrary text.
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return call(Method::Post, "/auth/bootstrap", std::move(headers), "token=" + token, std::move(peer));
  }
  // A session's cookie and, for the main router's state changes, its token.
  Headers as(const std::string& session) const {
    // A session that has ended has no token, and value_or then sends an empty one. That lets a
    // test still make the request and look at the refusal.
    return {{"Cookie", "skav_session=" + session},
            {"X-CSRF-Token", v.state->sessions->csrf_token(session).value_or("")}};
  }

  // Registers a passkey for the user through the routes.
  void enrol(SoftAuthenticator& a, const std::string& user, const std::string& session) const {
    // The start response holds the challenge that the authenticator must sign, so the two requests
    // cannot be swapped or the first left out. The user id is added to the credential afterwards
    // because the finish route reads it from the same JSON object. A failed ASSERT leaves only
    // this helper, not the test that called it.
    auto start = json("/api/passkey/register/start", "{\"user_id\":\"" + user + "\"}", as(session));
    ASSERT_EQ(start.status, 200) << start.body;
    json::Value cred = a.create(start.body);
    cred["user_id"] = user;
    auto finish = json("/api/passkey/register/finish", *json::to_compact(cred), as(session));
    ASSERT_EQ(finish.status, 200) << finish.body;
    EXPECT_EQ(finish.body, "passkey registered");
  }
  // No user is named at the start; the server learns who signs in from the credential in the
  // answer. The authenticator is passed by reference because signing changes its counter.
  http::Response sign_in(SoftAuthenticator& a) const {
    auto start = json("/api/passkey/auth/start", "{}");
    EXPECT_EQ(start.status, 200) << start.body;
    return json("/api/passkey/auth/finish", *json::to_compact(a.get(start.body)));
  }
  // The prefix "skav_session=" is 13 characters long, so the value runs from index 13 up to the
  // first semicolon. If there is none, end is npos and the length is still larger than what is
  // left, so the rest is taken. With no cookie, or a different one, the result is empty.
  std::string session_of(const http::Response& r) const {
    const std::string c(r.headers.get("Set-Cookie").value_or(""));
    const std::size_t end = c.find(';');
    return c.starts_with("skav_session=") ? c.substr(13, end - 13) : std::string();
  }
  // Asks the server's session store rather than the cookie, so it shows whom the server itself
  // takes the session to belong to.
  std::optional<std::string> user_of(const http::Response& r) const { return v.state->sessions->user(session_of(r)); }
};

// Returns the cookie's attributes from the first semicolon on, so that tests can compare them
// exactly without knowing the random value. The min keeps substr from throwing when no semicolon
// is found, as find then returns npos, and gives an empty string instead.
std::string cookie_tail(const http::Response& r) {
  const std::string c(r.headers.get("Set-Cookie").value_or(""));
  return c.substr(std::min(c.size(), c.find(';')));
}

// Follows one owner through the states in order: link opened, button pressed, passkey registered,
// signed in again. Each step needs what the one before it left behind, so the blocks cannot be
// rearranged.
TEST(AccountRoutes, TheOwnersRoadFromBootstrapToPasskeySignIn) {
  Account a;
  auto page = a.call(Method::Get, std::string("/auth/bootstrap?token=") + kLinkToken);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<form id=\"bootstrap-form\" method=\"POST\" action=\"/auth/bootstrap\">"),
            std::string::npos);
  EXPECT_NE(page.body.find(kLinkToken), std::string::npos);
  // The page contains the live token, so it must not stay in a browser or proxy cache.
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  EXPECT_FALSE(page.headers.has("Set-Cookie"));
  auto boot = a.bootstrap();
  // Status 303 makes the browser follow with a GET, so reloading the next page does not post the
  // token again.
  ASSERT_EQ(boot.status, 303) << boot.body;
  EXPECT_EQ(boot.headers.get("Location"), "/passkey/register?user_id=owner-1");
  EXPECT_EQ(cookie_tail(boot), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400");
  const std::string session = a.session_of(boot);
  EXPECT_EQ(a.call(Method::Get, "/passkey/register?user_id=owner-1", a.as(session)).status, 200);

  SoftAuthenticator key(kOrigin);
  a.enrol(key, "owner-1", session);
  // A registration is recorded in two places, the passkey store and the credentials in the
  // profile. Both must show exactly one.
  auto stored = user::passkey::load_passkeys(a.v.vault.root(), "owner-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
  EXPECT_EQ((*user::load_profile(a.v.vault.root(), "owner-1"))->credentials.size(), 1u);

  // Once a passkey exists the bootstrap only redirects.
  auto again = a.call(Method::Get, "/auth/bootstrap");
  EXPECT_EQ(again.status, 307);
  EXPECT_EQ(again.headers.get("Location"), "/auth/login");
  EXPECT_FALSE(again.headers.has("Set-Cookie"));
  // The bootstrap's session ended with the owner's registration.
  EXPECT_EQ(a.call(Method::Get, "/auth/bootstrap", a.as(session)).headers.get("Location"), "/auth/login");
  // The old cookie is still sent, but the server no longer knows its session, hence 401 for a
  // missing sign-in rather than 403 for a missing right.
  EXPECT_EQ(a.call(Method::Get, "/_admin/permissions", a.as(session)).status, 401);

  auto signed_in = a.sign_in(key);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(signed_in.body, "authenticated");
  EXPECT_EQ(cookie_tail(signed_in), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400");
  EXPECT_EQ(a.user_of(signed_in), "owner-1");
  // The stored counter follows the one in the assertion. The check on a lowered counter in a later
  // test depends on this being saved at every sign-in.
  EXPECT_EQ(user::passkey::load_passkeys(a.v.vault.root(), "owner-1")->front().cred.counter, 1u);
  // With a live session the login page has nothing to offer and redirects; without one it is
  // shown.
  EXPECT_EQ(a.call(Method::Get, "/auth/login", a.as(a.session_of(signed_in))).status, 307);
  EXPECT_EQ(a.call(Method::Get, "/auth/login").status, 200);
}

TEST(AccountRoutes, BootstrapIsOnlyForTheServersMachine) {
  Account a;
  struct Case {
    const char* peer;
    Headers headers;
    int status;
  };
  // The first three peers are loopback addresses and are refused for a forwarding header alone,
  // because such a header says that the request came through a proxy from elsewhere. The fourth
  // has no such header and is refused for its own address. The last shows that loopback over IPv6
  // is accepted.
  const std::vector<Case> cases = {
      {"127.0.0.2:5000", {{"X-Forwarded-For", "203.0.113.9"}}, 403},
      {"127.0.0.1:5000", {{"Forwarded", "for=203.0.113.9"}}, 403},
      {"127.0.0.1:5000", {{"X-Real-IP", "203.0.113.9"}}, 403},
      {"203.0.113.9:5000", {}, 403},
      {"[::1]:5000", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    auto r = a.call(Method::Get, std::string("/auth/bootstrap?token=") + kLinkToken, c.headers, {}, c.peer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
    // The remaining checks are for refusals, so the accepted case stops here and never presses the
    // button, which would spend the link.
    if (c.status != 403) continue;
    EXPECT_EQ(r.body, "bootstrap is only available on the server's machine; sign in at /auth/recovery");
    // The right origin is added so that the post cannot be refused for lacking one; the 403 must
    // then come from where the request was made.
    Headers posted = c.headers;
    posted.emplace_back("Origin", "http://127.0.0.1:3000");
    auto p = a.bootstrap(kLinkToken, posted, c.peer);
    EXPECT_EQ(p.status, 403);
    EXPECT_FALSE(p.headers.has("Set-Cookie"));
  }
  // None of the refused posts above may have used up the link.
  EXPECT_TRUE(a.v.state->bootstrap->live(kLinkToken));
  // Without an owner profile there is nobody to sign in, which is answered with 409 and a hint at
  // the command line, even for a request from the server's own machine.
  ASSERT_TRUE(user::remove_profile(a.v.vault.root(), "owner-1"));
  auto none = a.call(Method::Get, "/auth/bootstrap");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "no owner profile found — run with --collab --init-owner first");
}

// A link previewer, another tab or anyone else who fetches the printed
// address gets the page and no session, and the link stays the owner's;
// only the page's own form, posted once from this server, signs in.
TEST(AccountRoutes, TheBootstrapLinkSignsInOnceAndOnlyByItsForm) {
  Account a;
  const std::string link = std::string("/auth/bootstrap?token=") + kLinkToken;
  auto preview = a.call(Method::Get, link, {{"User-Agent", "Slackbot-LinkExpanding 1.0"}});
  EXPECT_EQ(preview.status, 200);
  EXPECT_FALSE(preview.headers.has("Set-Cookie"));
  EXPECT_EQ(preview.headers.get("Referrer-Policy"), "same-origin");
  // Counting the sessions in the store shows that opening the link created none at all, not merely
  // that no cookie was sent.
  EXPECT_EQ(a.v.state->sessions->size(), 0u);
  EXPECT_EQ(a.call(Method::Get, "/_admin/permissions").status, 401);

  struct Case {
    const char* name;
    std::string token;
    Headers headers;
    int status;
  };
  // A missing or foreign origin gives 403, a token that does not match gives 410, the same status
  // as for a spent link. The wrong token has 64 characters like the real one, so it cannot be
  // refused for its length.
  const std::vector<Case> refused = {
      {"no origin", kLinkToken, {}, 403},
      {"another site", kLinkToken, {{"Origin", "http://evil.example.org"}}, 403},
      {"a wrong token", std::string(64, 'f'), {{"Origin", "http://127.0.0.1:3000"}}, 410},
      {"an empty token", "", {{"Origin", "http://127.0.0.1:3000"}}, 410},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = a.bootstrap(c.token, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
  }
  EXPECT_EQ(a.v.state->sessions->size(), 0u);
  // Status 200 here means that the link outlived all four refusals.
  EXPECT_EQ(a.call(Method::Get, link).status, 200);

  auto owner = a.bootstrap();
  ASSERT_EQ(owner.status, 303) << owner.body;
  EXPECT_EQ(owner.headers.get("Location"), "/passkey/register?user_id=owner-1");
  EXPECT_EQ(a.user_of(owner), "owner-1");
  EXPECT_EQ(a.call(Method::Get, "/_admin/permissions", a.as(a.session_of(owner))).status, 200);

  // Spent: a page with the way in, on the link and on its form alike.
  for (auto r : {a.bootstrap(), a.call(Method::Get, link)}) {
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("This sign-in link was already used"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<a id=\"bootstrap-recovery\" href=\"/auth/recovery\""), std::string::npos);
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
  }
  // Still the single session of the successful press.
  EXPECT_EQ(a.v.state->sessions->size(), 1u);
  // Without a token the page shows the same way in.
  auto bare = a.call(Method::Get, "/auth/bootstrap");
  EXPECT_EQ(bare.status, 200);
  EXPECT_NE(bare.body.find("href=\"/auth/recovery\""), std::string::npos);
}

TEST(AccountRoutes, RegistrationRefusals) {
  Account a;
  const std::string reader = a.v.sign_in("reader-1");
  SoftAuthenticator key(kOrigin);
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    Headers headers;
    int status;
    std::string text;
  };
  // Two of the finish cases have no session and still get 400 rather than 401: the route needs a
  // user id in the body before it can ask whether the caller is that user. Once there is one,
  // another user's id gives 403 before the credential is looked at.
  const std::vector<Case> cases = {
      {"nobody", "/api/passkey/register/start", R"({"user_id":"reader-1"})", {}, 401, "authentication required"},
      {"another user", "/api/passkey/register/start", R"({"user_id":"admin-1"})", a.as(reader), 403,
       "cannot register a passkey for another user"},
      {"finish for another", "/api/passkey/register/finish", R"({"user_id":"admin-1"})", a.as(reader), 403,
       "cannot register a passkey for another user"},
      {"no user id", "/api/passkey/register/finish", R"({"id":"x"})", a.as(reader), 400, "missing user_id"},
      {"numeric user id", "/api/passkey/register/finish", R"({"user_id":7})", {}, 400, "missing user_id"},
      {"an array", "/api/passkey/register/finish", R"([1])", {}, 400, "missing user_id"},
      {"not a credential", "/api/passkey/register/finish", R"({"user_id":"reader-1","id":"x"})", a.as(reader), 400,
       "invalid credential response: missing field `rawId`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a.json(c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  // A finish without a start.
  json::Value cred = key.create(R"({"publicKey":{"challenge":"AAAA"}})");
  cred["user_id"] = "reader-1";
  auto lone = a.json("/api/passkey/register/finish", *json::to_compact(cred), a.as(reader));
  EXPECT_EQ(lone.status, 400);
  EXPECT_EQ(lone.body, "registration failed: no pending registration for user reader-1");
  // A credential one user holds cannot be registered for another.
  a.enrol(key, "reader-1", reader);
  const std::string admin = a.v.sign_in("admin-1");
  auto start = a.json("/api/passkey/register/start", R"({"user_id":"admin-1"})", a.as(admin));
  // The same authenticator that reader-1 has just enrolled answers the admin's challenge. The
  // start is allowed, and the clash shows only at the finish, once the credential is known.
  json::Value dup = key.create(start.body);
  dup["user_id"] = "admin-1";
  auto twice = a.json("/api/passkey/register/finish", *json::to_compact(dup), a.as(admin));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "registration failed: credential already registered");
  // Ten starts and finishes per user id in 900 s (four spent above), then 429.
  int last = 0;
  // The four already counted for reader-1 are the finish with an incomplete credential, the finish
  // without a start, and the start and finish inside enrol. The very first case, refused with 401,
  // is not among them. Six more make ten, so last is the tenth answer and the next request is
  // refused.
  for (int i = 0; i < 6; ++i)
    last = a.json("/api/passkey/register/start", R"({"user_id":"reader-1"})", a.as(reader)).status;
  EXPECT_EQ(last, 200);
  auto limited = a.json("/api/passkey/register/start", R"({"user_id":"reader-1"})", a.as(reader));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "rate limit exceeded");
  EXPECT_TRUE(limited.headers.has("Retry-After"));
  // Without a session the page sends the browser to the bootstrap.
  auto page = a.call(Method::Get, "/passkey/register?user_id=reader-1");
  EXPECT_EQ(page.status, 307);
  EXPECT_EQ(page.headers.get("Location"), "/auth/bootstrap");
}

TEST(AccountRoutes, SignInRefusalsAndOverlappingSignIns) {
  Account a;
  // Before anyone has registered a passkey there is nothing to sign in with, and the start itself
  // says so.
  EXPECT_EQ(a.json("/api/passkey/auth/start", "{}").body, "no users with passkeys found");
  SoftAuthenticator reader_key(kOrigin), admin_key(kOrigin);
  a.enrol(reader_key, "reader-1", a.v.sign_in("reader-1"));
  a.enrol(admin_key, "admin-1", a.v.sign_in("admin-1"));

  // Two browsers start, then finish in the other order: both sign in, each as its own user.
  auto s1 = a.json("/api/passkey/auth/start", "{}");
  auto s2 = a.json("/api/passkey/auth/start", "{}");
  // The second challenge is answered first. If the server kept just one pending sign-in, s2 would
  // have replaced s1 and the reader's finish would fail, so each has to be kept until its own
  // answer comes.
  auto f2 = a.json("/api/passkey/auth/finish", *json::to_compact(admin_key.get(s2.body)));
  auto f1 = a.json("/api/passkey/auth/finish", *json::to_compact(reader_key.get(s1.body)));
  EXPECT_EQ(f1.status, 200);
  EXPECT_EQ(f2.status, 200);
  EXPECT_EQ(a.user_of(f1), "reader-1");
  EXPECT_EQ(a.user_of(f2), "admin-1");

  struct Case {
    const char* name;
    std::function<void(SoftAuthenticator&)> spoil;
  };
  // Each entry spoils one property of an otherwise valid sign-in. All three get the same status
  // and text, so the answer does not tell which check failed.
  const std::vector<Case> cases = {
      {"user verification off", [](SoftAuthenticator& k) { k.user_verified = false; }},
      {"another origin", [](SoftAuthenticator& k) { k.override_origin = "http://evil.example.org"; }},
      {"a clone with a lower counter", [](SoftAuthenticator& k) { k.counter = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator& k = reader_key;
    const std::uint32_t counter = k.counter;
    c.spoil(k);
    auto r = a.sign_in(k);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "authentication failed");
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
    k.user_verified = true;
    k.override_origin.clear();
    // Puts the counter above its value before the case. It must exceed the stored one for the next
    // sign-in to pass; left at 0 by the last case, it would also make the good sign-in below fail.
    k.counter = counter + 1;
  }
  // The same assertion twice: the second finds nothing pending.
  auto start = a.json("/api/passkey/auth/start", "{}");
  const std::string body = *json::to_compact(reader_key.get(start.body));
  // The first finish uses up the pending challenge, so the identical body, signature and all, is
  // worth nothing the second time.
  EXPECT_EQ(a.json("/api/passkey/auth/finish", body).status, 200);
  EXPECT_EQ(a.json("/api/passkey/auth/finish", body).status, 401);
  // A body that is no credential at all is a malformed request, 400, as opposed to a well-formed
  // credential that fails, 401.
  auto junk = a.json("/api/passkey/auth/finish", R"({"id":"x"})");
  EXPECT_EQ(junk.status, 400);
  EXPECT_TRUE(junk.body.starts_with("invalid credential: ")) << junk.body;
}

// The signature is made by a separate Python script, so the server's format is checked against a
// second implementation and not against its own code. A failing script only records a failure
// here, with its error output; the caller goes on with whatever it printed.
std::string reply_for(const std::string& phrase, const std::string& challenge) {
  auto py = user::testing::python({WEB_TEST_DIR "/recovery_sign.py", phrase, challenge});
  EXPECT_EQ(py.status, 0) << py.err;
  return py.out;
}

// Returns an empty string when the body is not JSON or has no challenge, so a refused request
// shows up in a later check instead of crashing the test.
std::string challenge_of(const http::Response& r) {
  auto v = json::from_text<json::Value>(r.body);
  return v && v->find("challenge") ? v->find("challenge")->as_string() : std::string();
}

TEST(AccountRoutes, RecoveryByASignedChallenge) {
  Account a;
  auto issued = a.call(Method::Get, "/auth/recover?user=reader-1");
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string reply = reply_for(testing::kReaderPhrase, challenge_of(issued));
  auto ok = a.json("/auth/recover", R"({"user_id":"reader-1","challenge_response":")" + reply + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"redirect":"/passkey/register?user_id=reader-1","status":"ok"})");
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/json");
  // There is no Max-Age here, unlike after a passkey sign-in, so the browser drops the cookie when
  // its own session ends.
  EXPECT_EQ(cookie_tail(ok), "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(a.user_of(ok), "reader-1");

  // A new server, because the sign-in above has used its challenge and counts towards that
  // server's limits.
  Account b;
  const std::string c2 = challenge_of(b.call(Method::Get, "/auth/recover?user=admin-1"));
  // A correctly built answer to the admin's challenge but signed with the reader's key, so the
  // signature is the only thing wrong with it.
  const std::string wrong = reply_for(testing::kReaderPhrase, c2);  // signed with another key
  auto body = [](const std::string& r) { return R"({"user_id":"admin-1","challenge_response":")" + r + "\"}"; };
  struct Case {
    std::string reply;
    int status;
    std::string text;
  };
  // The order matters. A full answer is 96 bytes, which is 128 base64url characters without
  // padding; 127 characters decode to 95 bytes, one short. These first two fail before the
  // challenge is looked up and leave it in place. The wrong signature then uses it up, so sending
  // the same text again finds no challenge.
  const std::vector<Case> cases = {
      {reply + "=", 400, "invalid base64url encoding"},
      {reply.substr(0, 127), 400, "challenge_response must be 96 bytes (32 challenge + 64 signature)"},
      {wrong, 401, "invalid signature"},
      {wrong, 400, "unknown challenge"},
  };
  for (const Case& c : cases) {
    auto r = b.json("/auth/recover", body(c.reply));
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.body, c.text);
  }
  // Five requests per user id in 900 s; one GET and four POSTs are spent.
  auto limited = b.call(Method::Get, "/auth/recover?user=admin-1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "rate limit exceeded");
  EXPECT_TRUE(limited.headers.has("Retry-After"));

  Account c;
  // Three open challenges are allowed per user. The fourth request is still within the five per
  // 900 seconds, so this 429 comes from the challenge store. The missing Retry-After tells it
  // apart from the rate limit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.call(Method::Get, "/auth/recover?user=owner-1").status, 200);
  auto busy = c.call(Method::Get, "/auth/recover?user=owner-1");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, "too many active recovery challenges for user");
  EXPECT_FALSE(busy.headers.has("Retry-After"));
  EXPECT_EQ(c.call(Method::Get, "/auth/recover?user=nobody-9").body, "user not found");
}

TEST(AccountRoutes, RecoveryByPhrase) {
  Account a;
  auto page = a.call(Method::Get, "/auth/recovery");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form id=\"rc-form\" method=\"POST\" action=\"/auth/recovery\""), std::string::npos);
  EXPECT_NE(page.body.find("/_static/theme.css"), std::string::npos);
  struct Case {
    std::string name;
    std::string phrase;
    int status;
    std::string message;
  };
  // Three different failures: an unknown name, a phrase of eleven words that is no valid phrase,
  // and a valid phrase belonging to someone else. Only the last is a failed proof of identity and
  // gets 401; the other two are input mistakes and get 400.
  const std::vector<Case> cases = {
      {"Nobody", testing::kReaderPhrase, 400, "No account found with that name."},
      {"Rex Reader", "legal winner thank year wave sausage worth useful legal winner thank", 400,
       "Invalid recovery phrase. Check your 12 words and try again."},
      {"Rex Reader", testing::kAdminPhrase, 401, "Recovery phrase does not match this account."},
  };
  // Form encoding reduced to what is needed here: names and phrases of letters and spaces. Other
  // characters must be percent-encoded by hand, as is done for the name with markup further down.
  auto enc = [](std::string s) {
    for (char& ch : s)
      if (ch == ' ') ch = '+';
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = a.form("/auth/recovery", "name=" + enc(c.name) + "&mnemonic=" + enc(c.phrase));
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.message), std::string::npos);
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
  }
  // Decodes to "  rex READER  " and a phrase with a trailing newline. The name must match despite
  // the case and the outer spaces, and the phrase despite the line end that pasting often adds.
  // The page greets with the stored spelling.
  auto ok = a.form("/auth/recovery", "name=++rex+READER++&mnemonic=" + enc(testing::kReaderPhrase) + "%0A");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("Welcome back, Rex Reader!"), std::string::npos);
  EXPECT_EQ(cookie_tail(ok), "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(a.user_of(ok), "reader-1");
  // A profile without a key.
  user::UserProfile bare;
  bare.id = "bare-1";
  bare.name = "Bare <b>";
  bare.created_at = "2026-01-02T00:00:00Z";
  ASSERT_TRUE(user::save_profile(a.v.vault.root(), bare));
  // The phrase "x" is invalid too, yet the answer is about the missing key: that is checked first,
  // as no phrase could ever match such an account.
  auto nokey = a.form("/auth/recovery", "name=Bare+%3Cb%3E&mnemonic=x");
  EXPECT_EQ(nokey.status, 400);
  EXPECT_NE(nokey.body.find("This account has no recovery key set up."), std::string::npos);
  // Profiles that cannot be read: the failure page says why, with the
  // status of the error's kind.
  std::filesystem::create_directories(a.v.vault.root() + "/.skav/users/broken/profile.json");
  // A directory now stands where a profile file is expected, so reading the profiles fails. The
  // search by name must report this and not claim that no such account exists, since the wanted
  // profile might be the unreadable one.
  auto unreadable = a.form("/auth/recovery", "name=Nobody&mnemonic=x");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_NE(unreadable.body.find("Recovery Failed"), std::string::npos) << unreadable.body;
  EXPECT_NE(unreadable.body.find("profile.json"), std::string::npos) << unreadable.body;
}

TEST(AccountRoutes, TheRecoveryFailedPageEscapesItsMessage) {
  Account a;
  // The message holds all five characters that HTML gives a meaning. The expected text also shows
  // that they are escaped once: the ampersands of the new entities are not escaped again.
  const http::Response r = recovery_failed_page(*a.v.state, 401, "a<b>&\"c' d");
  EXPECT_EQ(r.status, 401);
  const std::string& page = r.body;
  EXPECT_NE(page.find("<span>a&lt;b&gt;&amp;&quot;c&#x27; d</span>"), std::string::npos) << page;
  // The doctype and its newline are 16 characters, so this checks that nothing comes before them.
  EXPECT_EQ(page.substr(0, 16), "<!DOCTYPE html>\n");
  EXPECT_NE(page.find("</html>"), std::string::npos);
  EXPECT_NE(page.find("<title>Recovery Failed</title>"), std::string::npos);
  EXPECT_NE(page.find("href=\"/auth/recovery\" class=\"btn btn-primary\">Try Again</a>"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
}

TEST(AccountRoutes, ThePhraseIsShownOnceToItsOwnerAndOnlyAKeyIsStored) {
  Account a;
  user::UserProfile fresh;
  fresh.id = "new-1";
  fresh.name = "Nina New";
  fresh.created_at = "2026-01-03T00:00:00Z";
  ASSERT_TRUE(user::save_profile(a.v.vault.root(), fresh));
  // The session is made by the fixture, which stands in for the one an accepted invitation would
  // give. The profile has no recovery key yet, the state in which a phrase may be shown.
  const std::string nina = a.v.sign_in("new-1");
  EXPECT_EQ(a.call(Method::Get, "/recovery/show?user_id=new-1").status, 401);
  auto other = a.call(Method::Get, "/recovery/show?user_id=new-1", a.as(a.v.sign_in("reader-1")));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "cannot access another user's recovery phrase");
  EXPECT_EQ(a.call(Method::Get, "/recovery/show", a.as(nina)).body, "missing user_id parameter");
  auto shown = a.call(Method::Get, "/recovery/show?user_id=new-1", a.as(nina));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(shown.headers.get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'self' wss:; font-src 'self'; frame-ancestors 'none'");
  // Keeps the raw text of the profile. The comparison after the bad keys is byte for byte, so even
  // a rewrite with the same meaning would be noticed.
  const std::string profile_before = *fs::read_file(user::profile_path(a.v.vault.root(), "new-1"));
  // The first decodes to three bytes, far short of a key, and the second contains a character
  // outside the base64url alphabet. Each gets the same answer.
  for (const char* bad : {"AAAA", "not-base64!", "__________________________________________8"}) {
    auto r =
        a.form("/recovery/confirm", std::string("user_id=new-1&continue_url=/x&recovery_pubkey=") + bad, a.as(nina));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid recovery_pubkey");
  }
  EXPECT_EQ(*fs::read_file(user::profile_path(a.v.vault.root(), "new-1")), profile_before);
  // Derives a valid key from a known phrase, just as the page does in the browser. Only the public
  // key is posted; the phrase never reaches the server.
  auto key = user::recovery::derive_recovery_keypair(testing::kOwnerPhrase);
  const std::string text = user::recovery::public_key_text(key->public_key);
  // A valid key without a session is refused, so the earlier 400 answers were indeed about the
  // key.
  EXPECT_EQ(a.form("/recovery/confirm", "user_id=new-1&continue_url=/x&recovery_pubkey=" + text).status, 401);
  auto confirmed =
      a.form("/recovery/confirm", "user_id=new-1&continue_url=/elsewhere&recovery_pubkey=" + text, a.as(nina));
  EXPECT_EQ(confirmed.status, 303);
  // The form asked for /elsewhere, but the redirect goes to passkey registration: continue_url
  // does not steer the browser.
  EXPECT_EQ(confirmed.headers.get("Location"), "/passkey/register?user_id=new-1");
  EXPECT_EQ((*user::load_profile(a.v.vault.root(), "new-1"))->recovery_pubkey, text);
  // The stored key is what closes the page. Showing a new phrase now would mean replacing a key
  // that the user already relies on.
  auto gone = a.call(Method::Get, "/recovery/show?user_id=new-1", a.as(nina));
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, "recovery phrase has already been generated for this user");
}

// Makes an invitation and returns its token, the part of the link after the first equals sign. If
// the answer has no link, find gives npos, adding 1 wraps to 0 and the result is an empty string.
std::string invite(const Account& a, const std::string& session, const std::string& body) {
  auto r = a.json("/_admin/invite", body, a.as(session));
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = json::from_text<json::Value>(r.body);
  const std::string url = v && v->find("invite_url") ? v->find("invite_url")->as_string() : "";
  return url.substr(url.find('=') + 1);
}

TEST(AccountRoutes, AnInvitationIsAcceptedOnceAndItsEditorMayEdit) {
  Account a("(given (role \"admin-1\" admin))\n");
  const std::string owner = a.v.sign_in("owner-1");
  // The role is accepted as "Editor" and comes back as "editor", so the route settles the case
  // before storing it.
  auto created = a.json("/_admin/invite", R"({"role":"Editor","pages":"","expiry_hours":24})", a.as(owner));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find("\"role\":\"editor\""), std::string::npos);
  EXPECT_EQ(a.json("/_admin/invite", R"({"role":"owner"})", a.as(owner)).body, "invalid role");
  const std::string token = invite(a, owner, R"({"role":"editor"})");
  auto page = a.call(Method::Get, "/auth/accept?token=" + token);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(a.call(Method::Get, "/auth/accept").body, "missing token parameter");
  // Three plus signs are three spaces, which leave nothing after trimming. Together with the 65
  // letters below, this checks both ends of the range of 1 to 64.
  EXPECT_EQ(a.form("/auth/accept", "token=" + token + "&name=+++").body, "name must be 1-64 characters");
  EXPECT_EQ(a.form("/auth/accept", "token=" + token + "&name=" + std::string(65, 'a')).body,
            "name must be 1-64 characters");
  auto accepted = a.form("/auth/accept", "token=" + token + "&name=++Ann++");
  ASSERT_EQ(accepted.status, 302) << accepted.body;
  EXPECT_TRUE(accepted.body.empty());
  EXPECT_EQ(cookie_tail(accepted), "; HttpOnly; SameSite=Strict; Path=/");
  const std::string id = *a.user_of(accepted);
  // An acceptance sets the invitation cookie as well as the session cookie, and Set-Cookie must
  // lead the header list.
  EXPECT_EQ(accepted.headers.fields().front().name, "Set-Cookie");
  EXPECT_EQ(accepted.headers.get("Location"), "/recovery/show?user_id=" + id);
  // The id begins with the lowercased name and a dash, and a varying part follows, so two people
  // called Ann do not collide.
  EXPECT_TRUE(id.starts_with("ann-")) << id;
  EXPECT_EQ((*user::load_profile(a.v.vault.root(), id))->name, "Ann");
  // The grant works at once.
  EXPECT_TRUE(may_edit(*a.v.state, Caller{.user_id = id}, "Public"));
  // Once the phrase is confirmed the link is spent.
  const std::string pubkey =
      user::recovery::public_key_text(user::recovery::derive_recovery_keypair(testing::kOwnerPhrase)->public_key);
  const std::string ann = a.session_of(accepted);
  ASSERT_EQ(
      a.form("/recovery/confirm", "user_id=" + id + "&continue_url=/x&recovery_pubkey=" + pubkey, a.as(ann)).status,
      303);
  // The fourth post for this token, counting the two refused names and the acceptance, so it stays
  // below the limit of five and gets the real reason instead of 429.
  EXPECT_EQ(a.form("/auth/accept", "token=" + token + "&name=Ann").body, "invitation has already been used");
  EXPECT_EQ(a.call(Method::Get, "/auth/accept?token=" + token).status, 410);
  // Five tries per token in 900 s.
  const std::string other = invite(a, owner, R"({"role":"reader"})");
  // A post refused for its name counts as a try too. After five of them even a valid name is
  // turned away.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.form("/auth/accept", "token=" + other + "&name=+").status, 400);
  EXPECT_EQ(a.form("/auth/accept", "token=" + other + "&name=Bob").status, 429);
  std::string forged = token;
  // Alters one character well inside the token. The final character of base64 text can carry
  // unused bits, so changing that one might decode to the same bytes. The choice between A and B
  // makes sure that the character really changes.
  char& flip = forged[forged.size() - 10];
  flip = flip == 'A' ? 'B' : 'A';
  auto tampered = a.call(Method::Get, "/auth/accept?token=" + forged);
  EXPECT_EQ(tampered.status, 400);
  EXPECT_TRUE(tampered.body.starts_with("invalid invitation: ")) << tampered.body;
}

// The secret of the invitation cookie an acceptance set, as the browser
// sends it back.
std::string invite_cookie_of(const http::Response& r) {
  // Goes through all fields because the response has more than one Set-Cookie. The returned
  // "name=value" pair, cut before the attributes, can be sent back unchanged as a Cookie header.
  for (const auto& f : r.headers.fields()) {
    if (f.name != "Set-Cookie" || !f.value.starts_with("skav_invite=")) continue;
    return f.value.substr(0, f.value.find(';'));
  }
  return {};
}

// An invitee who leaves between creating the account and confirming the
// phrase opens the same link again in the same browser: the same account,
// a new session, the old one ended, and one user of that name.
TEST(AccountRoutes, AnInterruptedInvitationResumesWithTheSameLink) {
  Account a("(given (role \"admin-1\" admin))\n");
  const std::string owner = a.v.sign_in("owner-1");
  const std::string token = invite(a, owner, R"({"role":"editor"})");
  auto first = a.form("/auth/accept", "token=" + token + "&name=Eve");
  ASSERT_EQ(first.status, 302) << first.body;
  const std::string id = *a.user_of(first);
  const std::string old_session = a.session_of(first);
  const std::string browser = invite_cookie_of(first);
  ASSERT_FALSE(browser.empty());
  const std::string bound = *fs::read_file(user::invite::used_nonces_path(a.v.vault.root()));
  // Searches the file for the value alone, the part after the equals sign, since the cookie's name
  // would never be in it and would make the check pass for nothing.
  EXPECT_EQ(bound.find(browser.substr(browser.find('=') + 1)), std::string::npos) << "the secret is stored in clear";

  EXPECT_EQ(a.call(Method::Get, "/auth/accept?token=" + token, {{"Cookie", browser}}).status, 200);
  // A different name on purpose: it must update the existing profile while the id stays, which the
  // checks on the redirect, the user and the stored name confirm together.
  auto again = a.form("/auth/accept", "token=" + token + "&name=Eve+Editor", {{"Cookie", browser}});
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(again.headers.get("Location"), "/recovery/show?user_id=" + id);
  EXPECT_EQ(*a.user_of(again), id);
  EXPECT_FALSE(a.v.state->sessions->user(old_session));
  EXPECT_EQ((*user::load_profile(a.v.vault.root(), id))->name, "Eve Editor");
  auto profiles = user::list_profiles(a.v.vault.root());
  ASSERT_TRUE(profiles);
  // Matches by prefix, so both "Eve" and "Eve Editor" would be counted if the second acceptance
  // had made another user.
  EXPECT_EQ(std::count_if(profiles->begin(), profiles->end(), [](const auto& p) { return p.name.starts_with("Eve"); }),
            1);
  // The phrase page works for the resumed session.
  EXPECT_EQ(a.call(Method::Get, "/recovery/show?user_id=" + id, a.as(a.session_of(again))).status, 200);

  // Confirmed: the link is spent.
  const std::string pubkey =
      user::recovery::public_key_text(user::recovery::derive_recovery_keypair(testing::kOwnerPhrase)->public_key);
  ASSERT_EQ(a.form("/recovery/confirm", "user_id=" + id + "&continue_url=/x&recovery_pubkey=" + pubkey,
                   a.as(a.session_of(again)))
                .status,
            303);
  // The cookie that allowed the return a moment ago no longer helps: confirming the phrase ends
  // the invitation for its own browser as well.
  EXPECT_EQ(a.call(Method::Get, "/auth/accept?token=" + token, {{"Cookie", browser}}).status, 410);
  EXPECT_EQ(a.form("/auth/accept", "token=" + token + "&name=Eve", {{"Cookie", browser}}).status, 410);
  // A revoked invitation made no account, so nothing resumes.
  const std::string revoked = invite(a, owner, R"({"role":"reader"})");
  // Revoking works by nonce, which is inside the token, so the token is verified first to get it
  // out.
  auto claims = user::invite::verify_invite_token(a.v.vault.root(), revoked);
  ASSERT_TRUE(claims);
  ASSERT_TRUE(*user::invite::revoke_invite(a.v.vault.root(), claims->nonce));
  EXPECT_EQ(a.form("/auth/accept", "token=" + revoked + "&name=Mal").status, 410);
}

// Anyone else who holds the link (a forwarded mail, a shared screen) finds
// it used, also before the invitee confirmed the phrase: no session, no
// rename, and the invitee stays signed in.
TEST(AccountRoutes, AnAcceptedLinkDoesNotTakeOverTheAccount) {
  Account a("(given (role \"admin-1\" admin))\n");
  const std::string owner = a.v.sign_in("owner-1");
  const std::string token = invite(a, owner, R"({"role":"editor"})");
  auto ed = a.form("/auth/accept", "token=" + token + "&name=Ed");
  ASSERT_EQ(ed.status, 302) << ed.body;
  const std::string id = *a.user_of(ed);
  const std::string ed_session = a.session_of(ed);
  const std::string ed_browser = invite_cookie_of(ed);
  struct Case {
    const char* name;
    Headers headers;
  };
  // The right cookie name with a wrong value, and a genuine session of somebody else, must count
  // no more than having no cookie. Three cases are also as many as fit: with Ed's acceptance they
  // make four posts, leaving the fifth and last for his return.
  const std::vector<Case> cases = {
      {"no cookie", {}},
      {"another secret", {{"Cookie", "skav_invite=" + std::string(64, '0')}}},
      {"a session cookie only", {{"Cookie", "skav_session=" + a.v.sign_in("reader-1")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = a.call(Method::Get, "/auth/accept?token=" + token, c.headers);
    EXPECT_EQ(page.status, 410);
    EXPECT_EQ(page.body, "invitation has already been used");
    auto mallory = a.form("/auth/accept", "token=" + token + "&name=Mallory", c.headers);
    EXPECT_EQ(mallory.status, 410);
    EXPECT_EQ(mallory.body, "invitation has already been used");
    // Neither a session nor an invitation cookie may be handed out, as the latter would let this
    // browser resume the account later.
    EXPECT_FALSE(mallory.headers.has("Set-Cookie"));
  }
  // The refused attempts must leave the existing session, the stored name and the access to the
  // phrase page as they were.
  EXPECT_EQ(a.v.state->sessions->user(ed_session), id);
  EXPECT_EQ((*user::load_profile(a.v.vault.root(), id))->name, "Ed");
  EXPECT_EQ(a.call(Method::Get, "/recovery/show?user_id=" + id, a.as(ed_session)).status, 200);
  // Ed's own browser still takes the account up again (the fifth try of
  // the token in 900 s).
  auto resumed = a.form("/auth/accept", "token=" + token + "&name=Ed", {{"Cookie", ed_browser}});
  ASSERT_EQ(resumed.status, 302) << resumed.body;
  EXPECT_EQ(a.user_of(resumed), id);
}

// The link is the whole address; a scope acceptance would refuse is
// refused when the invitation is made.
TEST(AccountRoutes, AnInvitationIsAWholeLinkWithAScopeAcceptanceTakes) {
  Account a("(given (role \"admin-1\" admin))\n");
  const std::string owner = a.v.sign_in("owner-1");
  auto made = a.json("/_admin/invite", R"({"role":"reader","pages":"projects/**"})", a.as(owner));
  ASSERT_EQ(made.status, 200) << made.body;
  auto doc = json::from_text<json::Value>(made.body);
  ASSERT_TRUE(doc);
  // The link has to start with the configured origin, so that it can be mailed as it stands; a
  // bare path would be of no use outside the site.
  EXPECT_TRUE(doc->find("invite_url")->as_string().starts_with(std::string(kOrigin) + "/auth/accept?token="))
      << made.body;
  // Reads the stored list again on each call, so comparing before and after shows what is really
  // on disk.
  const auto pending = [&] { return user::invite::load_pending_invites(a.v.vault.root())->size(); };
  const std::size_t before = pending();
  // As JSON string texts: a quote that would close the rule, parentheses,
  // a backslash.
  for (const std::string scope : {R"j(x\") (given (role \"mal\" admin))j", "notes (draft)", R"(a\\b)"}) {
    // The scope is pasted into the JSON as it is, so its escapes are resolved by the server's
    // parser: the written \" arrives as a plain quote and the doubled backslash as a single one.
    auto refused = a.json("/_admin/invite", R"({"role":"reader","pages":")" + scope + R"("})", a.as(owner));
    EXPECT_EQ(refused.status, 400) << scope;
    EXPECT_TRUE(refused.body.starts_with("invalid scope for user invitee")) << refused.body;
  }
  // A refusal must come before anything is stored, or unusable invitations would gather in the
  // list.
  EXPECT_EQ(pending(), before);
}

TEST(AccountRoutes, AdministrationGuardsThePolicyFile) {
  Account a;  // the hidden-mode policy
  const std::string owner = a.v.sign_in("owner-1");
  const std::string policy = a.v.vault.root() + "/.skav/collab/access.tvl";
  auto save = [&](const std::string& body) { return a.json("/_admin/permissions", body, a.as(owner)); };
  // A save from the page (no visibility_mode) keeps the hidden mode.
  auto saved = save(
      R"({"permissions":[{"user_id":"admin-1","role":"admin"},{"user_id":"reader-1","role":"reader","scope":"Public"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(fs::read_file(policy)->find("(given (visibility-mode hidden))"), std::string::npos);
  // Taken after the first save, because that save rewrites the file. Each refused request is
  // compared with this text.
  const std::string before = *fs::read_file(policy);
  struct Case {
    std::string body;
    std::string text;
  };
  // Unlike an invitation, a saved permission takes the role exactly as written: "Admin" is
  // refused, not lowered. A single bad entry refuses the whole request, as the policy file stays
  // the same to the byte.
  const std::vector<Case> cases = {
      {R"({"permissions":[{"user_id":"reader-1","role":"reader","scope":"x\") (given (role \"reader-1\" admin"}]})",
       "invalid scope for user reader-1"},
      {R"({"permissions":[{"user_id":"Bad Id","role":"reader"}]})", "invalid user id 'Bad Id'"},
      {R"({"permissions":[{"user_id":"reader-1","role":"Admin"}]})", "invalid role 'Admin' for user reader-1"},
      {R"({})", "missing permissions or remove_user"},
      {R"({"remove_user":"owner-1"})", "cannot remove yourself"},
      {R"({"remove_user":"nobody-9"})", "user not found"},
  };
  for (const Case& c : cases) {
    auto r = save(c.body);
    // Only the unknown user is a missing thing, 404; the other entries are bad requests, 400.
    EXPECT_EQ(r.status, c.text == "user not found" ? 404 : 400) << c.body;
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(*fs::read_file(policy), before);
  }
  const std::string admin = a.v.sign_in("admin-1");
  // Sent by an admin, so that the rule against removing oneself does not apply and the protection
  // of the owner has to answer.
  EXPECT_EQ(a.json("/_admin/permissions", R"({"remove_user":"owner-1"})", a.as(admin)).body,
            "cannot remove the vault owner");
  // A reader is refused; an agent token alone is not a session.
  const std::string reader = a.v.sign_in("reader-1");
  // Signed in but without the right gives 403, while the agent token in the next request gives
  // 401, although it belongs to an admin: these pages want a browser session.
  EXPECT_EQ(a.call(Method::Get, "/_admin/permissions", a.as(reader)).status, 403);
  EXPECT_EQ(a.call(Method::Get, "/_admin/permissions",
                   {{"Authorization", "Bearer " + CollabVault::agent_token(testing::kAdminPhrase, "admin-1")}})
                .status,
            401);
  EXPECT_EQ(a.call(Method::Get, "/_admin/permissions", a.as(owner)).status, 200);
  EXPECT_EQ(a.call(Method::Get, "/_admin/invite", a.as(owner)).status, 200);
  // Removing a user ends their sessions.
  auto removed = save(R"({"remove_user":"reader-1"})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"ok":true})");
  // Deleting the profile would not be enough, since a session already open could go on being used.
  // The next check makes sure that the policy does not name the user any more either.
  EXPECT_FALSE(a.v.state->sessions->user(reader));
  EXPECT_EQ(fs::read_file(policy)->find("\"reader-1\""), std::string::npos);
  // Revoking twice.
  auto made = a.json("/_admin/invite", R"({"role":"reader"})", a.as(owner));
  const std::string nonce = json::from_text<json::Value>(made.body)->find("nonce")->as_string();
  EXPECT_EQ(a.json("/_admin/invite/revoke", R"({"nonce":")" + nonce + "\"}", a.as(owner)).body, R"({"ok":true})");
  // The first revocation takes the entry off the list, so the second finds nothing and gets 404.
  auto again = a.json("/_admin/invite/revoke", R"({"nonce":")" + nonce + "\"}", a.as(owner));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "invitation not found");
}

TEST(AccountRoutes, TheWebsocketTicket) {
  Account a;
  const std::string session = a.v.sign_in("reader-1");
  const std::string token = *a.v.state->sessions->csrf_token(session);
  const std::string agent = CollabVault::agent_token(testing::kReaderPhrase, "reader-1");
  const std::string other = *a.v.state->sessions->csrf_token(a.v.sign_in("admin-1"));
  struct Case {
    const char* name;
    Headers headers;
    int status;
    std::string body;
  };
  // The cases follow the order of the checks: is there a session cookie, does the session exist,
  // does the token belong to it. The unknown session has 64 characters, so it fails for being
  // unknown and not for its length. An empty body in the last entry means that only the status is
  // compared.
  const std::vector<Case> cases = {
      {"nothing", {}, 403, R"({"ok":false,"error":{"code":"CSRF_MISSING","message":"session required"}})"},
      {"an unknown session",
       {{"Cookie", "skav_session=" + std::string(64, 'a')}},
       403,
       R"({"ok":false,"error":{"code":"CSRF_MISSING","message":"invalid session"}})"},
      {"no token",
       {{"Cookie", "skav_session=" + session}},
       403,
       R"({"ok":false,"error":{"code":"CSRF_MISMATCH","message":"CSRF token mismatch"}})"},
      {"another session's token",
       {{"Cookie", "skav_session=" + session}, {"X-CSRF-Token", other}},
       403,
       R"({"ok":false,"error":{"code":"CSRF_MISMATCH","message":"CSRF token mismatch"}})"},
      {"a bad agent token", {{"Authorization", "Bearer junk"}}, 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a.call(Method::Post, "/api/ws/ticket", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The two accepted ways. A browser sends its cookie by itself and so must add the token; an
  // agent sets its bearer header on purpose and needs none.
  for (const Headers& h : {Headers{{"Cookie", "skav_session=" + session}, {"X-CSRF-Token", token}},
                           Headers{{"Authorization", "Bearer " + agent}}}) {
    auto r = a.call(Method::Post, "/api/ws/ticket", h);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json::from_text<json::Value>(r.body);
    const std::string ticket = v->find("data")->find("ticket")->as_string();
    // Redeeming the ticket gives back the user it was issued to, the same for both ways of asking.
    EXPECT_EQ(a.v.state->ws_tickets->redeem(ticket), "reader-1");
  }
}

}  // namespace
}  // namespace skav::web
