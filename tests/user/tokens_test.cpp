// Agent tokens and delegated tokens: their formats, every refusal as one
// row of input and text, and the delegated token against PyJWT both ways.
#include <gtest/gtest.h>

#include "base/text/text.hpp"
#include "oracle.hpp"
#include "user/agent_token.hpp"
#include "user/delegate.hpp"
#include "user/recovery.hpp"

namespace skav::user {
namespace {

// Both phrases are twelve-word BIP39 test vectors whose last word carries a valid checksum.
// Changing a word would make derivation fail before a test reaches its own check.
constexpr const char* kAlice =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr const char* kBob = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Dereferences the derived keypair unchecked, so it relies on kAlice being a valid phrase. The
// result is the text form that verify takes as its pubkey.
std::string alice_pub() { return recovery::public_key_text(recovery::derive_recovery_keypair(kAlice)->public_key); }

TEST(AgentToken, CarriesThePaddedIdAndVerifies) {
  auto token = agent_token::mint(kAlice, "alice-1a2b3c4d", 0);
  ASSERT_TRUE(token) << token.error().report();
  // The token is 129 raw bytes, and 129 / 3 * 4 = 172 characters. As 129 is a multiple of three,
  // the encoding needs no padding.
  EXPECT_EQ(token->size(), 172u);
  auto raw = *crypto::base64url_decode(*token);
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 14), "alice-1a2b3c4d");
  // The id field is 64 bytes wide: 14 hold this id and the other 50 must be zero, which is how
  // decode_user_id can tell where the id ends.
  EXPECT_TRUE(std::all_of(raw.begin() + 14, raw.begin() + 64, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(*agent_token::decode_user_id(*token), "alice-1a2b3c4d");
  auto ok = agent_token::verify(*token, alice_pub(), 0);
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_EQ(ok->user_id, "alice-1a2b3c4d");
  EXPECT_EQ(*agent_token::mint(kAlice, "alice-1a2b3c4d", 0), *token);  // deterministic

  // An id of 64 bytes fills the field and leaves no zero byte behind it, so decoding may not
  // depend on finding a terminator. One byte more is refused at mint.
  const std::string id64(64, 'a');
  EXPECT_TRUE(agent_token::verify(*agent_token::mint(kAlice, id64, 3), alice_pub(), 3));
  auto too_long = agent_token::mint(kAlice, std::string(65, 'a'), 0);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "user id longer than 64 bytes cannot be carried in an agent token");
  EXPECT_EQ(agent_token::mint("not a phrase", "a", 0).error().message(),
            "invalid BIP39 mnemonic: mnemonic has an invalid word count: 3. Word count must be 12, 15, 18, 21, or 24");
}

TEST(AgentToken, EveryRefusalHasItsText) {
  const std::string good = *agent_token::mint(kAlice, "alice-1a2b3c4d", 0);
  // Swaps one character for a different one that is still in the alphabet, so the token keeps its
  // length and decodes. The refusal then has to come from a later check than base64 or length.
  auto change = [&](std::size_t at) {
    std::string t = good;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  // Both buffers have the full 129 bytes, so they pass the length check and fail on the id itself.
  // Their signatures are zeros too, which shows that the id is checked before the signature.
  crypto::Bytes zero_id(129, 0);
  crypto::Bytes bad_utf8(129, 0);
  // The byte 0xff cannot occur in UTF-8, so the error names byte 0.
  bad_utf8[0] = 0xff;
  struct Case {
    std::string token;
    std::string pubkey;
    std::uint8_t generation;
    std::string error;
  };
  // The standard base64 row has no padding either, so it is refused only because this fixed token
  // yields a '+' or '/'; another id or phrase might not. Cutting to 168 characters gives 168 / 4 *
  // 3 = 126 bytes. The key starting with 0x01 encodes the curve's identity point. change(2) turns
  // "ali" into "a`)", still valid UTF-8, so only the signature can refuse it.
  const Case cases[] = {
      {good + "=", alice_pub(), 0, "invalid base64url token: invalid base64url: unexpected padding"},
      {crypto::base64_encode(*crypto::base64url_decode(good)), alice_pub(), 0,
       "invalid base64url token: invalid base64url: character outside the alphabet"},
      {good.substr(0, 168), alice_pub(), 0, "invalid token length: expected 129, got 126"},
      {crypto::base64url_encode(bad_utf8), alice_pub(), 0,
       "invalid UTF-8 in user_id: invalid utf-8 sequence at byte 0"},
      {crypto::base64url_encode(zero_id), alice_pub(), 0, "empty user_id in token"},
      {good, alice_pub(), 1, "token generation mismatch: token has 0, expected 1"},
      {good, "", 0, "invalid pubkey length: expected 32, got 0"},
      {good, alice_pub() + "=", 0, "invalid base64url pubkey: invalid base64url: unexpected padding"},
      {good, crypto::base64url_encode(std::string("\x01") + std::string(31, '\0')), 0,
       "invalid ed25519 public key: not a canonical point of the main subgroup"},
      {change(150), alice_pub(), 0, "invalid token signature"},  // in the signature
      {change(2), alice_pub(), 0, "invalid token signature"},    // in the id
      {*agent_token::mint(kBob, "alice-1a2b3c4d", 0), alice_pub(), 0, "invalid token signature"},
  };
  for (const Case& c : cases) {
    auto r = agent_token::verify(c.token, c.pubkey, c.generation);
    // ASSERT rather than EXPECT, because error() may be read only when verify has failed.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // decode_user_id reports a wrong length without the two numbers that verify gives.
  EXPECT_EQ(agent_token::decode_user_id(good.substr(0, 168)).error().message(), "invalid token length");
  EXPECT_EQ(agent_token::decode_user_id(crypto::base64url_encode(zero_id)).error().message(), "empty user_id in token");
}

using delegate::DelegateClaims;

// The issuer is the signer's own public key as text, so a token names the key that checks it. An
// exp of 0 means no expiry.
DelegateClaims claims_for(const crypto::Ed25519Keypair& key, std::uint64_t exp) {
  return DelegateClaims{crypto::base64url_encode(key.public_key), "skav-mcp", "", 1'700'000'000, exp, {}, {}};
}

TEST(Delegate, ParseExpires) {
  const std::uint64_t now = 1000;
  struct Case {
    const char* text;
    std::optional<std::uint64_t> result;
  };
  // A bare number counts seconds, and a leading plus is accepted. For the last row,
  // 213503982334602 * 86400 is 61184 past 2^64, so an unchecked product would wrap to a believable
  // short duration.
  const Case cases[] = {
      {"24h", now + 86400},
      {" 7d ", now + 604800},
      {"90", now + 90},
      {"90s", now + 90},
      {"+10", now + 10},
      {"1m", {}},
      {"7D", {}},
      {"-5", {}},
      {"", {}},
      {"+", {}},
      {"d", {}},
      {"18446744073709551615", {}},  // overflows with now added
      {"18446744073709551616", {}},
      {"213503982334602d", {}},
  };
  for (const Case& c : cases) {
    auto r = delegate::parse_expires(c.text, now);
    if (c.result) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.result) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), "invalid expiry duration: " + std::string(text::trim_white_space(c.text)));
    }
  }
  // Names are trimmed and empty ones dropped, so a list of only commas and blanks gives no tools.
  EXPECT_EQ(delegate::split_tools("search, get,,links"), (std::vector<std::string>{"search", "get", "links"}));
  EXPECT_TRUE(delegate::split_tools(" , ").empty());
}

TEST(Delegate, TokensVerifyInPyJwtAndBack) {
  auto key = recovery::derive_keypair(kAlice, 0);
  ASSERT_TRUE(key);
  // Lies in 2096, beyond both the time passed to verify_jwt and the system clock, which PyJWT
  // compares with exp by default.
  const std::uint64_t exp = 4'000'000'000;
  DelegateClaims claims = claims_for(*key, exp);
  claims.tools = {"search", "get"};
  auto token = delegate::sign_jwt(*key, claims);
  ASSERT_TRUE(token);
  auto py = testing::python({JWT_ORACLE, "verify", claims.iss, *token});
  ASSERT_EQ(py.status, 0) << py.err;
  // The comparison is on exact text, so key order and spacing count. The empty scope has no key in
  // it, while the empty aud does.
  EXPECT_EQ(
      py.out,
      fmt::format(
          R"({{"aud": "", "exp": {}, "iat": 1700000000, "iss": "{}", "sub": "skav-mcp", "tools": ["search", "get"]}})",
          exp, claims.iss));
  // Maps an issuer name to its public key text; the two are equal here because iss is the key.
  const delegate::Issuers issuers{{claims.iss, claims.iss}};
  auto back = delegate::verify_jwt(*token, issuers, 1'700'000'000);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, claims);
  EXPECT_EQ(*delegate::sign_jwt(*key, claims), *token);

  // Has scope but no tools, so reading it back shows that a missing list is taken as empty.
  const std::string payload = fmt::format(
      R"({{"iss":"{}","sub":"skav-mcp","aud":"","iat":1,"exp":{},"scope":["projects/**"]}})", claims.iss, exp);
  auto theirs = testing::python({JWT_ORACLE, "sign", crypto::hex_encode(key->seed()), payload});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  auto read = delegate::verify_jwt(theirs.out, issuers, 1'700'000'000);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->scope, std::vector<std::string>{"projects/**"});
  EXPECT_TRUE(read->tools.empty());
}

TEST(Delegate, EveryRefusalHasItsText) {
  auto key = *recovery::derive_keypair(kAlice, 0);
  auto other = *recovery::derive_keypair(kBob, 0);
  // Equal to the exp of the good token, so the first two rows sit on either side of the boundary:
  // now passes and now + 1 is expired.
  const std::uint64_t now = 1'800'000'000;
  const DelegateClaims claims = claims_for(key, now);
  const std::string good = *delegate::sign_jwt(key, claims);
  const delegate::Issuers issuers{{claims.iss, claims.iss}};
  auto b64 = [](std::string_view s) { return crypto::base64url_encode(s); };
  // Signs any two encoded parts over "header.payload" with the right key, so a row can vary the
  // header and still carry a valid signature.
  auto sign_parts = [&](std::string_view header, std::string_view payload) {
    const std::string input = std::string(header) + "." + std::string(payload);
    return input + "." + crypto::base64url_encode(crypto::ed25519_sign(key, input));
  };
  const std::string head = good.substr(0, good.find('.'));
  // Takes what lies between the two dots. For "aa.bbb.cc" it starts at 3 and has length 6 - 2 - 1
  // = 3.
  const std::string body = good.substr(head.size() + 1, good.rfind('.') - head.size() - 1);
  const std::string sig = good.substr(good.rfind('.') + 1);
  const std::string payload_json = *json::to_compact(claims);
  const std::string never = *delegate::sign_jwt(key, claims_for(key, 0));
  // Needs a name because Case keeps only a pointer to the text; c_str() of a temporary would
  // dangle by the time the loop reads it.
  const std::string unknown_issuer = "unknown issuer: " + claims.iss;

  struct Case {
    std::string token;
    std::uint64_t now;
    delegate::Issuers issuers;
    const char* error;  // nullptr: accepted
  };
  // Many rows reuse the old signature over altered parts, which works because header, payload and
  // issuer are checked before it. The row with both a bad key and a short signature pins the key
  // check first. Everything after the second dot counts as signature, so ".more" fails on its dot.
  // Column 37 is the closing brace of that payload.
  const Case cases[] = {
      {good, now, issuers, nullptr},  // exp = now is accepted
      {good, now + 1, issuers, "JWT expired at 1800000000"},
      {never, 9'000'000'000, issuers, nullptr},  // exp 0: no expiry
      {"a.b", now, issuers, "malformed JWT: expected header.payload.signature"},
      {good + ".more", now, issuers, "JWT signature base64 error: invalid base64url: character outside the alphabet"},
      {head + "=." + body + "." + sig, now, issuers, "JWT header base64 error: invalid base64url: unexpected padding"},
      {b64("{") + "." + body + "." + sig, now, issuers,
       "JWT header JSON error: EOF while parsing an object at line 1 column 1"},
      {b64(R"({"alg":"HS256"})") + "." + body + "." + sig, now, issuers, "JWT alg must be EdDSA, got HS256"},
      {b64(R"({"typ":"JWT"})") + "." + body + "." + sig, now, issuers, "JWT alg must be EdDSA, got "},
      {b64("[1]") + "." + body + "." + sig, now, issuers, "JWT alg must be EdDSA, got "},
      {head + "." + body + "+." + sig, now, issuers,
       "JWT payload base64 error: invalid base64url: character outside the alphabet"},
      {head + "." + b64(R"({"iss":"x","sub":"s","iat":1,"exp":0})") + "." + sig, now, issuers,
       "JWT payload JSON error: missing field `aud` at line 1 column 37"},
      {good, now, {}, unknown_issuer.c_str()},
      {good,
       now,
       {{claims.iss, claims.iss + "="}},
       "issuer pubkey base64 error: invalid base64url: unexpected padding"},
      {good, now, {{claims.iss, b64("short")}}, "issuer pubkey must be 32 bytes"},
      {good,
       now,
       {{claims.iss, b64(std::string("\x01") + std::string(31, '\0'))}},
       "invalid ed25519 pubkey: not a canonical point of the main subgroup"},
      {head + "." + body + "." + sig + "=", now, issuers,
       "JWT signature base64 error: invalid base64url: unexpected padding"},
      {head + "." + body + "." + b64("short"), now, issuers, "JWT signature must be 64 bytes"},
      {head + "." + body + "." + b64("short"),
       now,
       {{claims.iss, b64(std::string("\x01") + std::string(31, '\0'))}},
       "invalid ed25519 pubkey: not a canonical point of the main subgroup"},
      {head + "." + body + "." + crypto::base64url_encode(crypto::ed25519_sign(other, head + "." + body)), now + 5,
       issuers, "JWT signature verification failed: signature error"},                    // checked before expiry
      {sign_parts(b64(R"({"alg":"EdDSA"})"), b64(payload_json)), now, issuers, nullptr},  // typ is not checked
  };
  for (const Case& c : cases) {
    auto r = delegate::verify_jwt(c.token, c.issuers, c.now);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.token << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.token;
      EXPECT_EQ(r.error().message, c.error) << c.token;
    }
  }
}

}  // namespace
}  // namespace skav::user
