// Invitation tokens against PyJWT both ways, every refusal of the
// verification, and the pending and used-nonce stores, also under races
// between threads and processes.
#include "user/invite.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/fs/fs.hpp"
#include "base/time/time.hpp"
#include "oracle.hpp"
#include "support/temp_dir.hpp"
#include "user/jws.hpp"
#include "user/server_key.hpp"

namespace skav::user::invite {
namespace {

using skav::testing::TempDir;

// Encodes without padding, which is the encoder's default; the padded form has to be requested
// with Padding::With.
std::string b64(std::string_view s) { return crypto::base64url_encode(s); }

// A token over any header and payload parts, signed by the vault's key.
std::string signed_parts(const ServerKey& key, std::string_view header, std::string_view payload) {
  // The signature covers the encoded text of both parts with the dot between them, not the decoded
  // bytes, so even a part that does not decode can be validly signed.
  std::string input = std::string(header) + "." + std::string(payload);
  return input + "." + crypto::base64url_encode(key.sign(input));
}

TEST(InviteToken, RoundTripsAndDefaultsTo72Hours) {
  TempDir vault;
  // The same fixed time goes into creation and verification, so the result does not depend on the
  // wall clock.
  const std::uint64_t now = 1'800'000'000;
  auto made = create_invite_token_at(vault.path(), "alice-1a2b3c4d", "editor", std::nullopt, std::nullopt, now);
  ASSERT_TRUE(made) << made.error().report();
  EXPECT_EQ(made->nonce.size(), 32u);
  auto claims = verify_invite_token_at(vault.path(), made->token, now);
  ASSERT_TRUE(claims) << claims.error().report();
  // With no lifetime given the default applies: 72 * 3600 = 259200 seconds.
  EXPECT_EQ(claims->exp, now + 259200);
  EXPECT_EQ(claims->iss, "alice-1a2b3c4d");
  EXPECT_EQ(claims->sub, "skav-invite");
  EXPECT_EQ(claims->role, "editor");
  EXPECT_EQ(claims->nonce, made->nonce);
  EXPECT_FALSE(claims->pages);
  // No pages: no key; the header is the fixed text.
  const std::string payload(
      crypto::View(*crypto::base64url_decode(made->token.substr(made->token.find('.') + 1,
                                                                made->token.rfind('.') - made->token.find('.') - 1)))
          .text());
  // Comparing the payload as text also fixes the order of its keys. The expiry is 1800000000 +
  // 259200 = 1800259200.
  EXPECT_EQ(payload, R"({"iss":"alice-1a2b3c4d","sub":"skav-invite","role":"editor","exp":1800259200,"nonce":")" +
                         made->nonce + "\"}");
  EXPECT_EQ(made->token.substr(0, made->token.find('.')), b64(R"({"alg":"EdDSA","typ":"JWT"})"));
  // The key file is a secret.
  struct ::stat st {};
  ASSERT_EQ(::stat(server_key_path(vault.path()).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(collab_dir(vault.path()).c_str(), &st), 0);
  // The directory needs the owner's execute bit as well, without which the key file inside could
  // not be opened.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(InviteToken, VerifiesInPyJwtAndAcceptsPyJwtTokens) {
  TempDir vault;
  // The Python process is not handed a time, so this test uses the real clock and gives the token
  // an hour to live.
  auto made = create_invite_token(vault.path(), "bob-00000000", "reader", std::string("projects/*"), 3600);
  ASSERT_TRUE(made);
  // Creating the token has already put a key into the vault, so this loads that same key; a fresh
  // one would not match the signature.
  auto key = load_or_create_server_key(vault.path());
  ASSERT_TRUE(key);
  const std::string pub = crypto::base64url_encode(key->public_key());
  auto py = testing::python({JWT_ORACLE, "verify", pub, made->token});
  ASSERT_EQ(py.status, 0) << py.err;
  auto claims = verify_invite_token(vault.path(), made->token);
  ASSERT_TRUE(claims);
  // The oracle prints the claims in alphabetical order, unlike the token itself. Doubled braces
  // are fmt's escape for single ones.
  EXPECT_EQ(
      py.out,
      fmt::format(
          R"({{"exp": {}, "iss": "bob-00000000", "nonce": "{}", "pages": "projects/*", "role": "reader", "sub": "skav-invite"}})",
          claims->exp, claims->nonce));

  const std::uint64_t exp = time::unix_seconds_now() + 600;
  // Here sub comes before iss, the reverse of the tokens made above, so reading the claims must
  // not depend on their order.
  const std::string payload = fmt::format(
      R"({{"sub":"skav-invite","iss":"carol-11111111","role":"admin","exp":{},"nonce":"00112233445566778899aabbccddeeff"}})",
      exp);
  auto theirs = testing::python({JWT_ORACLE, "sign", crypto::hex_encode(key->secret()), payload});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  auto read = verify_invite_token(vault.path(), theirs.out);
  ASSERT_TRUE(read) << read.error().report();
  EXPECT_EQ(read->iss, "carol-11111111");
  EXPECT_EQ(read->exp, exp);
}

TEST(InviteToken, EveryRefusalHasItsText) {
  TempDir vault;
  const std::uint64_t now = 1'800'000'000;
  // A lifetime of 0 makes exp equal to now, which lets the cases test both sides of the expiry
  // boundary one second apart.
  auto made = create_invite_token_at(vault.path(), "alice-1a2b3c4d", "editor", std::nullopt, 0, now);
  ASSERT_TRUE(made);
  auto key = load_or_create_server_key(vault.path());
  ASSERT_TRUE(key);
  const std::string& good = made->token;
  const std::string head = good.substr(0, good.find('.'));
  // Takes what lies between the first and the last dot. For "ab.cde.f" the start is 2 + 1 = 3 and
  // the length 6 - 2 - 1 = 3, giving "cde".
  const std::string body = good.substr(head.size() + 1, good.rfind('.') - head.size() - 1);
  const std::string sig = good.substr(good.rfind('.') + 1);
  // A second key pair signs the unchanged header and body, so the token is well formed and only
  // the key is wrong.
  const auto other = *crypto::ed25519_generate();
  const std::string foreign =
      head + "." + body + "." + crypto::base64url_encode(crypto::ed25519_sign(other, head + "." + body));
  std::string tampered_body = body;
  // The new character is still in the base64url alphabet, so the body decodes. It carries the low
  // six bits of the third byte, so the "i" of "iss" turns into "@" and the claim goes missing.
  // That the signature error is expected shows that the signature is checked before the claims are
  // read.
  tampered_body[3] = tampered_body[3] == 'A' ? 'B' : 'A';
  // Left open on purpose: the case that uses it appends the expiry, the nonce and the closing
  // brace.
  const std::string claims_of = R"({"iss":"a","sub":"skav-invite","role":"reader","exp":)";

  struct Case {
    std::string token;
    std::uint64_t now;
    const char* error;  // nullptr: accepted
  };
  // Several cases also fix the order of the checks. An empty signature still makes three parts, so
  // it fails on length and not on the count. The "+" belongs to ordinary base64, not to the URL
  // alphabet. The token for skav-mcp has exp 1, long past, yet is refused for its subject, so the
  // subject is checked before the expiry.
  const Case cases[] = {
      {good, now, nullptr},  // exp = now is still valid
      {good, now + 1, "invitation token has expired"},
      {good + ".x", now, "invalid JWT: expected 3 parts, got 4"},
      {"nodots", now, "invalid JWT: expected 3 parts, got 1"},
      {head + "." + body + ".", now, "invalid JWT signature length (0 bytes, expected 64)"},
      {head + "." + body + "." + crypto::base64url_encode(crypto::Bytes(64, 1), crypto::Padding::With), now,
       "invalid JWT signature encoding"},
      {head + "." + body + "." + sig.substr(0, 10) + "+" + sig.substr(11), now, "invalid JWT signature encoding"},
      {head + "." + body + "." + crypto::base64url_encode(crypto::Bytes(63, 1)), now,
       "invalid JWT signature length (63 bytes, expected 64)"},
      {foreign, now, "JWT signature verification failed"},
      {head + "." + tampered_body + "." + sig, now, "JWT signature verification failed"},
      {signed_parts(*key, head, body + "="), now, "invalid JWT payload encoding"},
      {signed_parts(*key, head, b64(R"({"iss":"a"})")), now, "invalid JWT payload"},
      {signed_parts(*key, head, b64("not json")), now, "invalid JWT payload"},
      {signed_parts(*key, head, b64(R"({"iss":"a","sub":"skav-mcp","role":"r","exp":1,"nonce":"n"})")), now,
       "JWT is not an invitation token (sub=skav-mcp)"},
      // The header is only signed text.
      {signed_parts(*key, "not~base64", b64(claims_of + std::to_string(now) + R"(,"nonce":"n"})")), now, nullptr},
  };
  for (const Case& c : cases) {
    auto r = verify_invite_token_at(vault.path(), c.token, c.now);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << c.token << ": " << r.error().report();
    } else {
      // This has to be an ASSERT, because the next line reads an error that a success does not
      // hold.
      ASSERT_FALSE(r) << c.token;
      EXPECT_EQ(r.error().message(), c.error) << c.token;
    }
  }
  EXPECT_EQ(invite_url("localhost", 3000, "t.o.k"), "http://localhost:3000/auth/accept?token=t.o.k");
}

TEST(InviteToken, Durations) {
  struct Case {
    const char* text;
    std::uint64_t seconds;  // 0: refused with `error` over `cause`
    const char* error;
    const char* cause;
  };
  // A suffix multiplies, as in 7 * 86400 = 604800, and a bare number is seconds. Surrounding
  // blanks and a leading plus are accepted. The largest number of days whose seconds fit in 64
  // bits is 213503982334601, so the case ending in 602 is the first to overflow.
  const Case cases[] = {
      {"7d", 604800, nullptr, nullptr},
      {"90", 90, nullptr, nullptr},
      {" 12h ", 43200, nullptr, nullptr},
      {"+30m", 1800, nullptr, nullptr},
      {"h", 0, "invalid hours in duration", "cannot parse integer from empty string"},
      {"  ", 0, "empty duration string", nullptr},
      {"1.5h", 0, "invalid hours in duration", "invalid digit found in string"},
      {"-1", 0, "invalid duration: expected a number or suffix (h/d/m)", "invalid digit found in string"},
      {"18446744073709551616", 0, "invalid duration: expected a number or suffix (h/d/m)",
       "number too large to fit in target type"},
      {"213503982334602d", 0, "invalid days in duration", "number too large to fit in target type"},
      // Fits in 64 bits, but not once added to the current time.
      {"18446744073709551615", 0, "invalid duration: expected a number or suffix (h/d/m)",
       "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = parse_duration(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.seconds);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
      if (c.cause) {
        // The last entry of the chain is the root cause below the message. The blank input has
        // none listed, so it is not checked there.
        EXPECT_EQ(r.error().chain().back(), c.cause);
      }
    }
  }
  EXPECT_EQ(*lifetime_from_hours(2), 7200u);
  // 3600 is 4 * 900, so 2^62 hours is an exact multiple of 2^64 seconds. An unchecked product
  // would wrap to 0 and pass for a valid lifetime.
  EXPECT_EQ(lifetime_from_hours(std::uint64_t{1} << 62).error().message(), "invalid hours in duration");
}

TEST(InviteToken, ServerKeyOfWrongLengthIsNotReplaced) {
  TempDir vault;
  // One byte short of a key, so the file exists but cannot be used.
  vault.write(".skav/collab/server.key", std::string(31, 'k'));
  auto r = create_invite_token(vault.path(), "a", "reader", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "server key has invalid length (31 bytes, expected 32): " + vault.path() + "/.skav/collab/server.key");
  // The file must stay as it was: writing a new key over it would void the tokens signed with the
  // old one.
  EXPECT_EQ(*fs::read_file(vault.path() + "/.skav/collab/server.key"), std::string(31, 'k'));
  // The last part is no valid signature either, yet the key error is expected, so the key is
  // loaded before the signature is examined.
  auto v = verify_invite_token(vault.path(), "a.b.c");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), r.error().message());
}

// Builds an unrevoked invitation without pages; the callers vary only the nonce and the expiry.
PendingInvitation pending(std::string nonce, std::uint64_t exp) {
  return PendingInvitation{nonce, "tok-" + nonce, "alice-1", "Alice", "editor", std::nullopt, exp, false};
}

TEST(InviteStores, NoncesAreConsumedOnce) {
  TempDir vault;
  // Stores whose files do not exist yet read as empty, not as errors.
  EXPECT_TRUE(load_used_nonces(vault.path())->empty());
  EXPECT_FALSE(*is_nonce_used(vault.path(), "n1"));
  EXPECT_TRUE(load_pending_invites(vault.path())->empty());
  const std::uint64_t exp = time::unix_seconds_now() + 100;
  EXPECT_TRUE(*consume_nonce(vault.path(), "n1", exp));
  // A second use is a successful call that answers false, so callers must look at the value and
  // not only at the absence of an error.
  EXPECT_FALSE(*consume_nonce(vault.path(), "n1", exp));
  EXPECT_TRUE(*is_nonce_used(vault.path(), "n1"));
  EXPECT_FALSE(*is_nonce_used(vault.path(), "n2"));
  // The file is indented by two spaces, has no final newline, and leaves out the entry's third,
  // empty field.
  EXPECT_EQ(*fs::read_file(used_nonces_path(vault.path())),
            fmt::format("[\n  {{\n    \"nonce\": \"n1\",\n    \"exp\": {}\n  }}\n]", exp));
  // A file that does not parse must be an error: taken as empty, it would make spent nonces usable
  // again.
  vault.write(".skav/collab/used-nonces.json", "[{\"nonce\": 1}]");
  auto bad = is_nonce_used(vault.path(), "n1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse used-nonces.json");
}

TEST(InviteStores, RevokeMarksAndRecords) {
  TempDir vault;
  const std::uint64_t now = time::unix_seconds_now();
  ASSERT_TRUE(add_pending_invite(vault.path(), pending("n1", now + 100)));
  ASSERT_TRUE(add_pending_invite(vault.path(), pending("n2", now + 200)));
  const std::string before = *fs::read_file(pending_invites_path(vault.path()));
  EXPECT_EQ(before.find("pages"), std::string::npos);
  // An unknown nonce answers false and writes nothing: the pending file keeps its bytes and no
  // used-nonce file appears.
  EXPECT_FALSE(*revoke_invite(vault.path(), "n3"));
  EXPECT_EQ(*fs::read_file(pending_invites_path(vault.path())), before);
  EXPECT_FALSE(fs::is_regular_file(used_nonces_path(vault.path())));

  // Revoking does two things, flagging the pending entry and recording its nonce as used, so the
  // entry stays in the list. Repeating it answers false.
  EXPECT_TRUE(*revoke_invite(vault.path(), "n1"));
  EXPECT_FALSE(*revoke_invite(vault.path(), "n1"));
  EXPECT_TRUE(*is_nonce_used(vault.path(), "n1"));
  auto list = *load_pending_invites(vault.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].revoked);
  EXPECT_FALSE(list[1].revoked);
  // The used nonce takes over the invitation's own expiry.
  EXPECT_EQ(load_used_nonces(vault.path())->at(0), (UsedNonce{"n1", now + 100, std::nullopt}));

  EXPECT_TRUE(*remove_pending_invite(vault.path(), "n1"));
  EXPECT_FALSE(*remove_pending_invite(vault.path(), "n1"));
  EXPECT_EQ(load_pending_invites(vault.path())->size(), 1u);
  struct ::stat st {};
  ASSERT_EQ(::stat(pending_invites_path(vault.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InviteStores, EntriesLeaveADayAfterExpiry) {
  TempDir vault;
  const std::uint64_t now = time::unix_seconds_now();
  // The two entries expired 25 and 23 hours ago, on either side of the 24 hour limit.
  ASSERT_TRUE(
      save_pending_invites(vault.path(), {pending("old", now - 25 * 3600), pending("recent", now - 23 * 3600)}));
  // Saving writes the list as given. Old entries are dropped on loading, and leave the file only
  // when a later add rewrites it.
  EXPECT_NE(fs::read_file(pending_invites_path(vault.path()))->find("\"old\""), std::string::npos);
  auto list = *load_pending_invites(vault.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].nonce, "recent");
  ASSERT_TRUE(add_pending_invite(vault.path(), pending("new", now + 10)));
  EXPECT_EQ(fs::read_file(pending_invites_path(vault.path()))->find("\"old\""), std::string::npos);
}

TEST(InviteStores, TwoProcessesConsumeOneNonceOnce) {
  TempDir vault;
  const std::uint64_t exp = time::unix_seconds_now() + 100;
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    ASSERT_GE(kid, 0);
    // The child leaves through _exit, which runs no destructors or exit handlers, so it neither
    // cleans up the parent's objects nor goes on with the test run.
    if (kid == 0) {
      int wins = 0;
      for (int i = 0; i < 50; ++i) {
        auto r = consume_nonce(vault.path(), "shared-nonce", exp);
        // 100 cannot be mistaken for a count of wins, as a child makes only 50 attempts.
        if (!r) ::_exit(100);
        wins += *r ? 1 : 0;
      }
      ::_exit(wins);
    }
  }
  int total = 0;
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100);
    total += WEXITSTATUS(status);
  }
  // Of the 100 attempts in both processes exactly one may win; two would mean that both read the
  // store before either wrote it.
  EXPECT_EQ(total, 1);
  EXPECT_EQ(load_used_nonces(vault.path())->size(), 1u);
}

TEST(InviteStores, ConcurrentAddsKeepEveryEntry) {
  TempDir vault;
  const std::uint64_t exp = time::unix_seconds_now() + 100;
  std::vector<std::thread> threads;
  // Each thread adds to the same file, so an update lost between reading and writing would leave
  // fewer than 20 entries. The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back(
        [&, i] { EXPECT_TRUE(add_pending_invite(vault.path(), pending("n" + std::to_string(i), exp))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_pending_invites(vault.path())->size(), 20u);
}

}  // namespace
}  // namespace skav::user::invite
