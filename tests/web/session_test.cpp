// The session store's lifetimes on a hand-moved clock, the token form,
// the cookie texts and the Cookie, Authorization and agent-token readers.
#include "web/services/session.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collab_fixture.hpp"

namespace skav::web {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// The idle bound is 1800 s since the last successful lookup and the absolute bound is 48 × 1800 s
// = 86400 s since creation. A lookup exactly on either bound still succeeds, and one millisecond
// later it fails.
TEST(Sessions, IdleAndAbsoluteLifetimesAreInclusive) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> lookups;  // waits before each lookup
    // Entry i answers lookup i, so both lists must have the same length.
    std::vector<bool> found;
  };
  // In the second case the further lookup after no wait shows that a refused lookup does not renew
  // the session.
  const std::vector<Case> cases = {
      {"idle bound exactly", {1800s}, {true}},
      {"idle bound plus 1 ms, then gone for good", {1800s + 1ms, 0ms}, {false, false}},
      {"used every 1800 s until the absolute bound", std::vector<std::chrono::milliseconds>(48, 1800s),
       std::vector<bool>(48, true)},
      {"absolute bound plus 1 ms",
       [] {
         // The 48 lookups keep the session from going idle up to 86400 s. The last wait of 1 ms is
         // far inside the idle bound, so only the absolute bound can refuse it.
         std::vector<std::chrono::milliseconds> v(48, 1800s);
         v.push_back(1ms);
         return v;
       }(),
       [] {
         std::vector<bool> v(48, true);
         v.push_back(false);
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with its own clock and store, so no time carries over. The clock is
    // declared first and so outlives the store that reads it.
    ManualClock clock;
    SessionStore store(clock.clock());
    const std::string id = store.create("ann");
    for (std::size_t i = 0; i < c.lookups.size(); ++i) {
      clock.advance(c.lookups[i]);
      EXPECT_EQ(store.user(id).has_value(), c.found[i]) << "lookup " << i;
    }
  }
}

TEST(Sessions, TokensAreNotRenewalsAndCountsSkipTheExpired) {
  ManualClock clock;
  SessionStore store(clock.clock());
  const std::string old_one = store.create("ann");
  const auto token = store.csrf_token(old_one);
  // The later comparisons are between optionals, where two empty ones would count as equal, so the
  // token has to exist here.
  ASSERT_TRUE(token);
  clock.advance(1000s);
  const std::string fresh = store.create("ann");
  store.create("bob");
  EXPECT_EQ(store.count_live("ann"), 2u);
  clock.advance(1000s);  // the first is idle for 2000 s, the second for 1000 s
  EXPECT_EQ(store.count_live("ann"), 1u);
  // Neither the count nor the token renews or removes the expired session.
  EXPECT_EQ(store.csrf_token(old_one), token);
  // The size counts stored sessions, live or not: ann's two and bob's one.
  EXPECT_EQ(store.size(), 3u);
  EXPECT_NE(store.csrf_token(fresh), token);
  // Pruning drops only the session idle for 2000 s; ann's second and bob's have been idle for 1000
  // s and stay.
  store.prune();
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.csrf_token(old_one));
  EXPECT_EQ(store.user(fresh), "ann");
}

// A set keeps one copy of equal strings, so its size reaches 2000 only if no token came twice.
TEST(Sessions, GeneratedTokensAre64HexDigitsAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string t = generate_token();
    ASSERT_EQ(t.size(), 64u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// The comparison covers the order of the attributes too, which differs between the short and the
// long session cookie. The long one's Max-Age equals the store's absolute bound of 86400 s. Secure
// comes last when asked for, and the csrf cookie has no HttpOnly, so a page's script can read it.
TEST(Cookies, SetCookieTextsAreExact) {
  const std::string id(64, 'a');
  EXPECT_EQ(session_cookie(id), "skav_session=" + id + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(session_cookie_long(id), "skav_session=" + id + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400");
  EXPECT_EQ(csrf_cookie(id), "skav_csrf=" + id + "; Path=/; SameSite=Strict");
  EXPECT_EQ(session_cookie(id, true), "skav_session=" + id + "; HttpOnly; SameSite=Strict; Path=/; Secure");
  EXPECT_EQ(session_cookie_long(id, true),
            "skav_session=" + id + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400; Secure");
  EXPECT_EQ(csrf_cookie(id, true), "skav_csrf=" + id + "; Path=/; SameSite=Strict; Secure");
}

TEST(Cookies, TheSessionCookieValueOfACookieHeader) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> value;
  };
  // The name is matched by case and an empty value is passed over for the next one. A part that
  // opens with the name but has no equals sign right after it ends the search, and a byte outside
  // ASCII anywhere voids the whole header. Outer spaces are trimmed, while quotes and inner spaces
  // stay in the value.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"a=1; skav_session=abc; b=2"}, "abc"},
      {{"  skav_session=abc  "}, "abc"},
      {{"skav_session=; skav_session=second"}, "second"},
      {{"skav_sessionx=1; skav_session=abc"}, std::nullopt},
      {{"skav_session; skav_session=abc"}, std::nullopt},
      {{"lang=\xC3\xA9; skav_session=abc"}, std::nullopt},
      {{"Skav_Session=abc"}, std::nullopt},
      {{"skav_session=\"quoted\""}, "\"quoted\""},
      {{"skav_session=a b"}, "a b"},
      {{"other=1", "skav_session=abc"}, std::nullopt},  // only the first header counts
      {{"skav_csrf=x;skav_session=abc"}, "abc"},
  };
  for (const Case& c : cases) {
    http::Headers h;
    for (const std::string& v : c.headers) h.add("Cookie", v);
    EXPECT_EQ(session_cookie_value(h), c.value) << (c.headers.empty() ? "(none)" : c.headers[0]);
  }
}

TEST(Cookies, TheBearerTokenOfAnAuthorizationHeader) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  // The scheme is matched by case and exactly one space is cut after it, so "Bearer  abc" with two
  // spaces yields " abc". An empty token counts as none.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"Bearer abc", "abc"},       {"bearer abc", std::nullopt},
      {"Bearer ", std::nullopt},    {"Bearer", std::nullopt},    {"Bearer  abc", " abc"},
      {"Bearer abc ", "abc "},      {"Basic abc", std::nullopt}, {"Bearer \xC3\xA9", std::nullopt},
      {"Bearer a\tb", "a\tb"},
  };
  for (const Case& c : cases) {
    http::Headers h;
    // The header is left out altogether for the first case, which is not the same as sending it
    // empty.
    if (c.header) h.set("Authorization", *c.header);
    EXPECT_EQ(bearer_token(h), c.token) << c.header.value_or("(none)");
  }
}

TEST(AgentTokens, OnlyATokenThatVerifiesAgainstTheProfileNamesItsUser) {
  testing::CollabVault v;
  const std::string& root = v.vault.root();
  const std::string good = testing::CollabVault::agent_token(testing::kReaderPhrase, "reader-1");
  EXPECT_EQ(agent_token_user(root, good), "reader-1");
  // Signed by another key, of another generation, for nobody, or no token.
  EXPECT_FALSE(agent_token_user(root, testing::CollabVault::agent_token(testing::kOwnerPhrase, "reader-1")));
  EXPECT_FALSE(agent_token_user(root, testing::CollabVault::agent_token(testing::kReaderPhrase, "reader-1", 1)));
  EXPECT_FALSE(agent_token_user(root, testing::CollabVault::agent_token(testing::kReaderPhrase, "nobody")));
  EXPECT_FALSE(agent_token_user(root, "junk"));
  // The good token, cut short by two characters, must not verify either.
  EXPECT_FALSE(agent_token_user(root, good.substr(0, good.size() - 2)));
}

}  // namespace
}  // namespace skav::web
