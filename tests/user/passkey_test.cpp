// The relying party and the passkey store: registrations and sign-ins of a
// software authenticator, each of the checks that refuse a ceremony, the
// lifetimes and limits of pending ceremonies, and passkeys.json.
#include "user/passkey.hpp"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "commands/vault_fixture.hpp"
#include "user/soft_authenticator.hpp"

namespace skav::user::passkey {
namespace {

using skav::testing::Bytes;
using skav::testing::SoftAuthenticator;
// The port is part of the origin but not of the relying party id, which is plain "localhost".
constexpr const char* kOrigin = "http://localhost:3000";

// A relying party whose clock moves only when a test calls advance, so expiry is tested without
// waiting. enrol and sign_in each run a whole ceremony: start, the authenticator's answer,
// conversion from JSON, finish.
struct Rp {
  std::shared_ptr<PasskeyManager::Clock::time_point> now =
      std::make_shared<PasskeyManager::Clock::time_point>(std::chrono::hours(100));
  std::shared_ptr<PasskeyManager> manager;
  Rp() {
    // The callback copies the shared pointer, not the time, so it sees later changes made by
    // advance and does not depend on the Rp object staying alive.
    auto m = PasskeyManager::make("localhost", kOrigin, "skav vault", [now = now] { return *now; });
    EXPECT_TRUE(m) << m.error().message();
    manager = *m;
  }
  // Can be const because it changes the time pointed to and not the pointer.
  void advance(std::chrono::seconds s) const { *now += s; }

  // The outcome of finish_registration is returned unchecked, so that refusal tests can inspect
  // its error; only the earlier steps are expected to succeed here.
  Result<PasskeyRecord> enrol(SoftAuthenticator& a, const std::string& user = "ann-1") {
    auto options = manager->start_registration(user, "Ann", {});
    EXPECT_TRUE(options);
    auto cred = json::from_value<RegisterCredential>(a.create(*options));
    EXPECT_TRUE(cred);
    return manager->finish_registration(user, *cred);
  }
  // The sign-in is started for ann-1 in every case; what varies is the list of records offered to
  // the authenticator.
  Result<AuthenticationResult> sign_in(SoftAuthenticator& a, const std::vector<PasskeyRecord>& records) {
    auto options = manager->start_authentication("ann-1", records);
    EXPECT_TRUE(options);
    auto cred = json::from_value<AssertionCredential>(a.get(*options));
    EXPECT_TRUE(cred);
    return manager->finish_authentication(*cred);
  }
};

TEST(Passkey, RegistersAndSignsInWithEs256AndRs256) {
  // Each pass builds its own relying party and authenticator, so no pending ceremony or counter
  // carries over from one algorithm to the other.
  for (bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "RS256" : "ES256");
    Rp rp;
    SoftAuthenticator a(kOrigin, "localhost", rsa);
    auto record = rp.enrol(a);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->cred.cred_id, skav::testing::b64u(a.credential_id()));
    EXPECT_EQ(record->cred.cred.alg, rsa ? webauthn::kAlgRs256 : webauthn::kAlgEs256);
    EXPECT_TRUE(record->cred.user_verified);
    auto result = rp.sign_in(a, {*record});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->cred_id, record->cred.cred_id);
    // This is the authenticator's first signature, so the counter reported back is 1. The record
    // passed in is not updated by the sign-in; the new value comes only in the result.
    EXPECT_EQ(result->counter, 1u);
  }
}

TEST(Passkey, CreationAndRequestOptionsCarryWhatTheBrowserNeeds) {
  Rp rp;
  SoftAuthenticator a(kOrigin);
  auto record = rp.enrol(a);
  ASSERT_TRUE(record);
  // The existing record is passed this time, so its id must turn up in excludeCredentials, which
  // keeps an authenticator from being enrolled twice for one user.
  auto options = rp.manager->start_registration("ann-1", "Ann", {*record});
  ASSERT_TRUE(options);
  auto v = json::from_text<json::Value>(*options);
  ASSERT_TRUE(v);
  const json::Value& pk = *v->find("publicKey");
  EXPECT_EQ(pk.find("rp")->find("id")->as_string(), "localhost");
  EXPECT_EQ(pk.find("rp")->find("name")->as_string(), "skav vault");
  // The browser gets the encoded user handle and not the user name itself.
  EXPECT_EQ(pk.find("user")->find("id")->as_string(), crypto::base64url_encode(user_handle("ann-1")));
  EXPECT_EQ(pk.find("excludeCredentials")->as_array().at(0).find("id")->as_string(), record->cred.cred_id);
  EXPECT_EQ(pk.find("pubKeyCredParams")->as_array().size(), 2u);
  EXPECT_EQ(pk.find("authenticatorSelection")->find("userVerification")->as_string(), "required");
  // In milliseconds: 300000 ms is the 300 s after which the pending ceremony expires on the server
  // as well.
  EXPECT_EQ(pk.find("timeout")->as_u64(), 300000u);
  auto request = rp.manager->start_authentication("ann-1", {*record});
  ASSERT_TRUE(request);
  auto r = json::from_text<json::Value>(*request);
  EXPECT_EQ(r->find("publicKey")->find("allowCredentials")->as_array().size(), 1u);
  // 43 characters of unpadded base64url are 32 bytes: ten groups of three bytes give 40 characters
  // and the last two bytes give 3.
  EXPECT_EQ(r->find("publicKey")->find("challenge")->as_string().size(), 43u);
}

TEST(Passkey, RegistrationRefusals) {
  // Each case spoils one property of an otherwise correct authenticator, so the message shows
  // which check refused it.
  struct Case {
    const char* name;
    std::function<void(SoftAuthenticator&)> spoil;
    const char* message;
  };
  // WebAuthn limits a credential id to 1023 bytes, so the 1024 of the last case is the first
  // length over it.
  const std::vector<Case> cases = {
      {"user verification off", [](SoftAuthenticator& a) { a.user_verified = false; }, "user not verified"},
      {"user not present", [](SoftAuthenticator& a) { a.user_present = false; }, "user not present"},
      {"another origin", [](SoftAuthenticator& a) { a.override_origin = "http://evil.example.org"; },
       "origin http://evil.example.org is not http://localhost:3000"},
      {"cross origin", [](SoftAuthenticator& a) { a.cross_origin = true; }, "cross-origin ceremony refused"},
      {"a get in place of a create", [](SoftAuthenticator& a) { a.override_type = "webauthn.get"; },
       "clientData type is not webauthn.create"},
      {"an attestation format", [](SoftAuthenticator& a) { a.format = "packed"; },
       "attestation format packed is not accepted"},
      {"another algorithm", [](SoftAuthenticator& a) { a.alg_label = -8; }, "unsupported credential algorithm -8"},
      {"a credential id of 1024 bytes", [](SoftAuthenticator& a) { a.override_cred_id = Bytes(1024, 1); },
       "credential id length out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rp rp;
    SoftAuthenticator a(kOrigin);
    c.spoil(a);
    auto record = rp.enrol(a);
    ASSERT_FALSE(record);
    // The manager puts the name of the failed step in front of the reason, so the cases list only
    // the reason.
    EXPECT_EQ(record.error().message(), std::string("finish_passkey_registration failed: ") + c.message);
  }
  // Another relying party's hash.
  Rp rp;
  // Its origin is still the right one, so only the hash of the relying party id can give it away.
  SoftAuthenticator other(kOrigin, "example.org");
  auto record = rp.enrol(other);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "finish_passkey_registration failed: rpIdHash does not match the relying party");
}

TEST(Passkey, AssertionRefusals) {
  struct Case {
    const char* name;
    std::function<void(SoftAuthenticator&)> spoil;
    const char* message;
  };
  // The clone is set back to 2, behind the stored 5. The last case answers with an id that is not
  // among the offered records, so it is refused before any key is tried.
  const std::vector<Case> cases = {
      {"user verification off", [](SoftAuthenticator& a) { a.user_verified = false; }, "user not verified"},
      {"another origin", [](SoftAuthenticator& a) { a.override_origin = "http://evil.example.org"; },
       "origin http://evil.example.org is not http://localhost:3000"},
      {"a clone behind the counter", [](SoftAuthenticator& a) { a.counter = 2; },
       "signature counter did not increase (possible cloned authenticator)"},
      {"another key under the same id", [](SoftAuthenticator& a) { a.set_credential_id(Bytes(16, 9)); },
       "credential was not offered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rp rp;
    SoftAuthenticator a(kOrigin);
    auto record = rp.enrol(a);
    ASSERT_TRUE(record);
    // A fresh authenticator's first signature carries 1, also below 5. The first two cases still
    // expect their own messages, which shows that user verification and origin are checked before
    // the counter.
    record->cred.counter = 5;  // as stored after five sign-ins
    c.spoil(a);
    auto result = rp.sign_in(a, {*record});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), std::string("finish_passkey_authentication failed: ") + c.message);
  }
  // A forged signature: another key answers for the registered id.
  Rp rp;
  SoftAuthenticator a(kOrigin), forger(kOrigin);
  auto record = rp.enrol(a);
  ASSERT_TRUE(record);
  // With the registered id the forger passes the lookup, and only the signature made with its own
  // key betrays it.
  forger.set_credential_id(a.credential_id());
  auto forged = rp.sign_in(forger, {*record});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "finish_passkey_authentication failed: signature does not verify");
}

TEST(Passkey, PendingCeremoniesAreUsedOnceAndExpire) {
  Rp rp;
  SoftAuthenticator a(kOrigin);
  // A registration finished 301 s after its start, then again.
  auto options = rp.manager->start_registration("ann-1", "Ann", {});
  ASSERT_TRUE(options);
  auto cred = json::from_value<RegisterCredential>(a.create(*options));
  // One second more than the 300 s lifetime.
  rp.advance(std::chrono::seconds(301));
  // Even a refused finish uses up the pending registration, so the same call repeated below finds
  // nothing.
  EXPECT_EQ(rp.manager->finish_registration("ann-1", *cred).error().message(), "registration challenge expired");
  EXPECT_EQ(rp.manager->finish_registration("ann-1", *cred).error().message(),
            "no pending registration for user ann-1");
  // The second start replaces the first: the first browser's answer fails.
  auto first = rp.manager->start_registration("ann-1", "Ann", {});
  auto second = rp.manager->start_registration("ann-1", "Ann", {});
  // Answers the first challenge, although the second one is now pending for this user.
  auto stale = json::from_value<RegisterCredential>(a.create(*first));
  EXPECT_EQ(rp.manager->finish_registration("ann-1", *stale).error().message(),
            "finish_passkey_registration failed: challenge does not match");

  // Starts a registration of its own, so it does not matter what the failed attempt above left
  // pending.
  auto record = rp.enrol(a);
  ASSERT_TRUE(record);
  // One assertion is finished twice: the first call succeeds and removes the pending entry, so the
  // second has no challenge to match.
  auto request = rp.manager->start_authentication("ann-1", {*record});
  auto assertion = json::from_value<AssertionCredential>(a.get(*request));
  ASSERT_TRUE(rp.manager->finish_authentication(*assertion));
  // A replay finds nothing pending.
  EXPECT_EQ(rp.manager->finish_authentication(*assertion).error().message(),
            "no pending authentication for this challenge");
  auto late = rp.manager->start_authentication("ann-1", {*record});
  auto late_assertion = json::from_value<AssertionCredential>(a.get(*late));
  rp.advance(std::chrono::seconds(301));
  EXPECT_EQ(rp.manager->finish_authentication(*late_assertion).error().message(), "authentication challenge expired");
  // Refused at the start already, since without records there is no credential to offer.
  EXPECT_EQ(rp.manager->start_authentication("bob-2", {}).error().message(), "user bob-2 has no registered passkeys");
}

TEST(Passkey, SignInsOverlapAndThePendingTableIsBounded) {
  Rp rp;
  SoftAuthenticator ann(kOrigin), bob(kOrigin);
  auto ra = rp.enrol(ann, "ann-1");
  auto rb = rp.enrol(bob, "bob-2");
  ASSERT_TRUE(ra && rb);
  const std::vector<PasskeyRecord> all = {*ra, *rb};
  // Both sign-ins carry the same user name and stay pending together, unlike registrations, where
  // a second start replaces the first. They are finished in reverse order, which works because a
  // sign-in is found by its challenge and not by its user.
  auto oa = rp.manager->start_authentication("ann-1", all);
  auto ob = rp.manager->start_authentication("ann-1", all);
  auto aa = json::from_value<AssertionCredential>(ann.get(*oa));
  auto ab = json::from_value<AssertionCredential>(bob.get(*ob));
  EXPECT_TRUE(rp.manager->finish_authentication(*ab));
  EXPECT_TRUE(rp.manager->finish_authentication(*aa));
  // Past the bound, the oldest sign-ins make room: only as many as the
  // table holds can finish.
  std::vector<json::Value> signed_in;
  // All assertions are signed before one is finished, so the table has to go past its bound.
  // Finishing each inside the loop would keep it nearly empty.
  for (int i = 0; i < 1100; ++i) {
    auto o = rp.manager->start_authentication("ann-1", all);
    ASSERT_TRUE(o);
    signed_in.push_back(ann.get(*o));
  }
  // The records in `all` keep their counters from registration, so the growing counter of each
  // assertion passes and only a missing pending entry can refuse one.
  std::size_t finished = 0;
  for (const json::Value& a : signed_in)
    finished += rp.manager->finish_authentication(*json::from_value<AssertionCredential>(a)) ? 1 : 0;
  EXPECT_EQ(finished, PasskeyManager::kMaxPendingAuthentications);
  // An expired sign-in is dropped by the next start, not kept.
  auto stale = rp.manager->start_authentication("ann-1", all);
  auto stale_assertion = json::from_value<AssertionCredential>(ann.get(*stale));
  // An age of exactly 300 s already counts as expired when the next start clears the table. The
  // loop above has used up the entries, so it is age and not the bound that removes this one, and
  // the message is therefore "no pending" rather than "expired".
  rp.advance(std::chrono::seconds(300));
  ASSERT_TRUE(rp.manager->start_authentication("ann-1", all));
  EXPECT_EQ(rp.manager->finish_authentication(*stale_assertion).error().message(),
            "no pending authentication for this challenge");
}

TEST(Passkey, RelyingPartySetUp) {
  // Without a scheme the text is not accepted as an origin.
  EXPECT_EQ(PasskeyManager::make("localhost", "localhost:3000", "skav vault").error().message(),
            "invalid rp_origin URL: localhost:3000");
  // The relying party id may be a parent domain of the origin's host, as example.org is of
  // wiki.example.org; an unrelated domain is refused.
  EXPECT_TRUE(PasskeyManager::make("example.org", "https://wiki.example.org", "skav vault"));
  EXPECT_FALSE(PasskeyManager::make("evil.org", "https://wiki.example.org", "skav vault"));
  // A point off the curve is no key.
  EXPECT_FALSE(
      webauthn::is_usable_key({.alg = webauthn::kAlgEs256, .x = std::string(43, 'A'), .y = std::string(43, 'B')}));
}

TEST(Passkey, UserHandlesAreFixedVersion4Uuids) {
  const auto h = user_handle("ann-1");
  // The handle depends on the user id alone, with no random part, so a user keeps the same one
  // across registrations.
  EXPECT_EQ(h, user_handle("ann-1"));
  EXPECT_NE(h, user_handle("ann-2"));
  // A UUID keeps its version in the high four bits of byte 6 and its variant in the top two bits
  // of byte 8, where binary 10 reads as 2.
  EXPECT_EQ(h[6] >> 4, 4);
  EXPECT_EQ(h[8] >> 6, 2);
}

TEST(Passkey, TheStoreRoundTripsAndRefusesAFileWithoutItsKey) {
  skav::testing::Vault vault;
  // A user without a stored file has an empty list of passkeys, which is not an error.
  auto empty = load_passkeys(vault.root(), "ann-1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  Rp rp;
  SoftAuthenticator a(kOrigin);
  auto record = rp.enrol(a);
  ASSERT_TRUE(record);
  ASSERT_TRUE(save_passkeys(vault.root(), "ann-1", {*record}));
  auto back = load_passkeys(vault.root(), "ann-1");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // Compares the whole record, so a field lost in writing or reading would show.
  EXPECT_EQ(back->front(), *record);
  auto text = fs::read_file(passkeys_path(vault.root(), "ann-1"));
  ASSERT_TRUE(text);
  // The record's keys, in the stored order.
  const std::vector<std::string> keys = {"\"cred_id\"",           "\"cred\"",
                                         "\"counter\"",           "\"transports\"",
                                         "\"user_verified\"",     "\"backup_eligible\"",
                                         "\"backup_state\"",      "\"registration_policy\"",
                                         "\"extensions\"",        "\"attestation\"",
                                         "\"attestation_format\""};
  // Each search starts where the last key was found, so the keys must appear in this order and not
  // merely exist. Their quotes keep "cred" from matching inside "cred_id".
  std::size_t at = 0;
  for (const std::string& k : keys) {
    const std::size_t found = text->find(k, at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  // Valid JSON without the expected key must be an error; read as an empty list, it would look
  // like a user who has no passkeys.
  vault.write(".skav/users/bob-2/passkeys.json", "{\"other\": []}");
  auto bad = load_passkeys(vault.root(), "bob-2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse passkeys: ")) << bad.error().message();

  const WebAuthnCredential summary = credential_summary(*record, "2026-03-01T09:05:00Z");
  EXPECT_EQ(summary.credential_id, record->cred.cred_id);
  EXPECT_EQ(summary.public_key.size(), 32u);
  // The record comes straight from registration and no sign-in has raised its counter, so the
  // count is still 0.
  EXPECT_EQ(summary.sign_count, 0u);
  EXPECT_EQ(summary.created_at, "2026-03-01T09:05:00Z");
}

}  // namespace
}  // namespace skav::user::passkey
