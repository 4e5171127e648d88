// The passkey road in Chromium, through tests/browser/passkey_road.mjs:
// CDP virtual authenticators register and present real credentials to the
// server on http://localhost:<port>, the relying party's origin.
#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "collab/tickets.hpp"
#include "collab_fixture.hpp"
#include "http/test_server.hpp"
#include "support/browser.hpp"
#include "user/challenge.hpp"
#include "user/passkey.hpp"
#include "web/services/theme_renderer.hpp"

namespace skav::testing {
namespace {

// What a road script printed, and what it saw as JSON.
struct Walked {
  std::string out;
  std::string err;
  std::optional<json::Value> seen;
};

// The vault served with passkeys on and an owner's bootstrap link, walked
// by tests/browser/<script> in Chromium.
Walked walk_road(CollabVault& v, const char* script) {
  v.state->renderer = std::make_shared<web::TemplateRenderer>(v.vault.root(), "default");
  v.state->recovery_challenges = std::make_shared<user::RecoveryChallengeStore>();
  v.state->ws_tickets = std::make_shared<collab::TicketStore>();
  const std::string token = web::BootstrapLink::new_token();
  v.state->bootstrap = std::make_shared<web::BootstrapLink>(web::BootstrapLink::hash_of(token));
  TestServer server(web::build_app(v.state, {}));
  const std::string base = "http://localhost:" + std::to_string(server.port());
  const std::string link = base + "/auth/bootstrap?token=" + token;
  auto manager = user::passkey::PasskeyManager::make("localhost", base, "skav vault");
  EXPECT_TRUE(manager);
  if (!manager) return {};
  v.state->passkeys = *manager;

  proc::Command c("node");
  c.args({std::string(SKAV_SOURCE_DIR) + "/tests/browser/" + script, base, link});
  auto r = c.run();
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_TRUE(r->status.success()) << r->err;
  Walked walked{r->out, r->err, std::nullopt};
  if (auto seen = json::from_text<json::Value>(r->out)) walked.seen = std::move(*seen);
  if (walked.seen) {
    EXPECT_EQ(walked.seen->find("error"), nullptr) << r->out;
  }
  return walked;
}

TEST(BrowserPasskey, TheWholeRoadInThreeContexts) {
  SKAV_REQUIRE_BROWSER();
  CollabVault v("(given (role \"admin-1\" admin))\n");
  const Walked r = walk_road(v, "passkey_road.mjs");
  ASSERT_TRUE(r.seen) << r.out << r.err;
  const std::optional<json::Value>& seen = r.seen;
  // The invitation's answer carries a fresh nonce and token; the rest is fixed.
  json::Value fixed = *seen;
  fixed.as_object().erase("invite");
  EXPECT_EQ(
      json::to_compact(fixed).value_or(""),
      "{\"editor_cookie\":{\"persistent\":false},\"editor_register\":\"registered\","
      "\"fresh\":200,\"fresh_at\":\"/\",\"fresh_cookie\":{\"persistent\":true},"
      "\"owner_cookie\":{\"persistent\":true},\"owner_landed\":\"/passkey/register\","
      "\"owner_old_session\":401,\"owner_register\":\"registered\",\"phrase_again\":410,"
      "\"previewer\":{\"cookie\":false,\"status\":200},"
      "\"spent\":{\"heading\":\"This sign-in link was already used\",\"recovery\":\"/auth/recovery\",\"status\":410},"
      "\"together\":[200,200],"
      "\"unverified\":\"refused in the browser\",\"words\":12}")
      << r.out;
  EXPECT_EQ(seen->find("invite")->find("status")->as_u64(), 200u);
  // What the server kept: one passkey each, the editor's grant.
  auto profiles = user::list_profiles(v.vault.root());
  ASSERT_TRUE(profiles);
  for (const user::UserProfile& p : *profiles) {
    if (p.id != "owner-1" && p.name != "Eve Editor") continue;
    auto keys = user::passkey::load_passkeys(v.vault.root(), p.id);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 1u) << p.id;
    EXPECT_EQ(p.credentials.size(), 1u) << p.id;
  }
}

// An owner and three invitees onboarded from one address, each with their
// own authenticator; each signs out and in again. No step meets the rate
// limit, and a cookie signed out opens nothing.
TEST(BrowserPasskey, ATeamOnboardsFromOneMachineAndSignsOutAndIn) {
  SKAV_REQUIRE_BROWSER();
  CollabVault v("(given (role \"admin-1\" admin))\n");
  const Walked r = walk_road(v, "team_road.mjs");
  ASSERT_TRUE(r.seen) << r.out << r.err;
  const std::optional<json::Value>& seen = r.seen;
  EXPECT_TRUE(seen->find("limited")->as_array().empty()) << r.out;
  EXPECT_EQ(seen->find("owner_register")->as_string(), "registered") << r.out;
  ASSERT_EQ(seen->find("people")->as_array().size(), 3u) << r.out;
  for (const json::Value& p : seen->find("people")->as_array())
    EXPECT_EQ(p.find("register")->as_string(), "registered") << r.out;
  const auto& outs = seen->find("signed_out")->as_array();
  ASSERT_EQ(outs.size(), 4u) << r.out;
  for (const json::Value& o : outs)
    EXPECT_EQ(json::to_compact(o).value_or(""), R"({"cookie_left":false,"landed":"/auth/login","old_cookie":401})")
        << r.out;
  for (const json::Value& at : seen->find("signed_in")->as_array()) EXPECT_EQ(at.as_string(), "/") << r.out;
  for (const json::Value& st : seen->find("dashboards")->as_array()) EXPECT_EQ(st.as_u64(), 200u) << r.out;
  // Each person one account, the display name with markup kept as given.
  auto profiles = user::list_profiles(v.vault.root());
  ASSERT_TRUE(profiles);
  for (const std::string name : {"Ann Archer", "Ben Baker", "Cy <b>Cooper</b>"})
    EXPECT_EQ(std::count_if(profiles->begin(), profiles->end(), [&](const auto& p) { return p.name == name; }), 1)
        << name;
}

}  // namespace
}  // namespace skav::testing
