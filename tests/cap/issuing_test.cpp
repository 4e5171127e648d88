// What issuing makes: lifetimes, site URLs, grant ids, reader keys and
// split keys.
#include <gtest/gtest.h>

#include "cap/grant_keys.hpp"
#include "cap/invite.hpp"
#include "cap/oracle.hpp"
#include "cap/url.hpp"

namespace skav::cap {
namespace {

using namespace grant_keys;
using url::parse_site_url;
using url::split_site_url;

// Checks the building blocks of an invite without running the program. Two tables pin how
// lifetimes and site URLs are read, including the exact message for each refused value. The rest
// draw real random values and check their shape, or their relation to one another; grant ids are
// also made from a fixed source so that the result can be spelled out. Functions that take a
// private key empty it, so the key tests work on copies.
TEST(CapInvite, ExpiryDurations) {
  struct Case {
    const char* text;
    std::uint64_t seconds;  // 0: refused
    const char* error;
  };
  // A bare number counts hours: "72" is 72 * 3600 = 259200. Units are lower-case, so the H in "5H"
  // is read as part of the number. Twenty nines do not fit in 64 bits and fail as a number;
  // nineteen do fit, and only overflow when multiplied into days. Both limits are inclusive: 60s
  // and 90d pass, 59s and 91d do not.
  const Case cases[] = {
      {"72", 259200, nullptr},
      {"90d", 7776000, nullptr},
      {"1m", 60, nullptr},
      {"60s", 60, nullptr},
      {"+5h", 18000, nullptr},
      {"5 h", 18000, nullptr},
      {" 2d ", 172800, nullptr},
      {"91d", 0, "--expires \"91d\" exceeds the maximum of 90 days"},
      {"59s", 0, "--expires \"59s\" is below the minimum of 60s"},
      {"0", 0, "--expires \"0\" is below the minimum of 60s"},
      {"5y", 0, "invalid --expires value \"5y\": non-numeric quantity"},
      {"5H", 0, "invalid --expires value \"5H\": non-numeric quantity"},
      {"-3h", 0, "invalid --expires value \"-3h\": non-numeric quantity"},
      {"+h", 0, "invalid --expires value \"+h\": non-numeric quantity"},
      {"h", 0, "invalid --expires value \"h\": non-numeric quantity"},
      {"", 0, "invalid --expires value \"\": empty duration"},
      {"  ", 0, "invalid --expires value \"  \": empty duration"},
      {"99999999999999999999s", 0, "invalid --expires value \"99999999999999999999s\": non-numeric quantity"},
      {"9999999999999999999d", 0, "invalid --expires value \"9999999999999999999d\": duration overflow"},
      {"0\n", 0, "--expires \"0\\n\" is below the minimum of 60s"},
  };
  for (const Case& c : cases) {
    auto r = parse_expiry_duration(c.text);
    // Zero can mark a refusal because no accepted lifetime is below 60 seconds.
    if (c.seconds) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(CapInvite, SiteUrls) {
  const std::string required =
      "skav cap invite requires a canonical site URL: pass --site-url <URL> or set SKAV_CAP_SITE_URL=<URL> in the "
      "environment";
  const std::string form = "--site-url must be of the form <scheme>://<host>";
  struct Case {
    const char* value;
    const char* scheme;  // nullptr: refused with `error`
    const char* host;
    const std::string* error;
  };
  const Case cases[] = {
      {" s://h/// ", "s", "h", nullptr},      {"https://wiki.example.org", "https", "wiki.example.org", nullptr},
      {"s://h/wiki", "s", "h/wiki", nullptr}, {"s://a://b", "s", "a://b", nullptr},
      {"s://", nullptr, nullptr, &form},      {"h", nullptr, nullptr, &form},
      {"://h", nullptr, nullptr, &form},      {"", nullptr, nullptr, &required},
      {"   ", nullptr, nullptr, &required},   {"///", nullptr, nullptr, &required},
  };
  for (const Case& c : cases) {
    auto r = parse_site_url(c.value);
    if (c.scheme) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(r->scheme, c.scheme);
      EXPECT_EQ(r->host, c.host);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), *c.error) << c.value;
    }
  }
  // finalise --rotate-grant takes the value as it stands.
  EXPECT_EQ(split_site_url("https://h/")->host, "h/");
  EXPECT_EQ(split_site_url(" https://h")->scheme, " https");
  EXPECT_FALSE(split_site_url("https://"));
}

TEST(CapInvite, GrantIds) {
  for (int i = 0; i < 50; ++i) {
    auto id = new_grant_id();
    ASSERT_TRUE(id);
    // "g_" and 26 characters make 28. The alphabet below leaves out I, L, O and U.
    EXPECT_EQ(id->size(), 28u);
    EXPECT_EQ(id->substr(0, 2), "g_");
    EXPECT_EQ(id->find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 2), std::string::npos) << *id;
  }
  // Each character is the low five bits of one byte.
  RandomSource fixed = [](std::span<std::uint8_t> out) -> Status {
    // Bytes run from 0xe0 to 0xf9. Their top three bits are set and must be ignored; the low five
    // count 0 to 25, which picks the alphabet's characters from "0" to "S" in order.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xe0 + i);
    return {};
  };
  EXPECT_EQ(*new_grant_id(fixed), "g_0123456789ABCDEFGHJKMNPQRS");
}

TEST(CapInvite, ReaderKeysMatchNodeX25519) {
  auto pair = generate_recipient_keypair();
  ASSERT_TRUE(pair);
  std::string recipient = recipient_string(pair->public_key);
  EXPECT_EQ(recipient.size(), 60u);
  EXPECT_EQ(recipient.substr(0, 17), "age-recipient-v1:");
  // Encoding wipes its argument, as the check for an empty key shows, so it is given a copy and
  // the pair stays whole.
  crypto::SecretBytes key = pair->private_key;
  crypto::SecretBytes fragment = encode_private_key(key);
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(fragment.size(), 43u);
  // Node imports the fragment's 32 bytes as an X25519 private key (PKCS#8
  // prefix) and derives its public key.
  std::string pub = testing::node_eval(
      "const c=require('crypto');"
      "const raw=Buffer.from('" +
      std::string(fragment.text()) +
      "','base64url');"
      "const der=Buffer.concat([Buffer.from('302e020100300506032b656e04220420','hex'),raw]);"
      "const k=c.createPrivateKey({key:der,format:'der',type:'pkcs8'});"
      "const spki=c.createPublicKey(k).export({format:'der',type:'spki'});"
      "process.stdout.write('age-recipient-v1:'+spki.subarray(12).toString('base64url'))");
  EXPECT_EQ(pub, recipient);
}

TEST(CapInvite, SplitHalvesXorToTheKey) {
  auto pair = generate_recipient_keypair();
  ASSERT_TRUE(pair);
  crypto::SecretBytes copy = pair->private_key;
  // split_private_key empties the copy it gets, so this second one is kept for comparing with the
  // joined halves.
  crypto::SecretBytes whole = pair->private_key;
  auto halves = split_private_key(copy);
  ASSERT_TRUE(halves);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(halves->half1.size(), 43u);
  EXPECT_EQ(halves->half2.size(), 43u);
  auto h1 = crypto::base64url_decode(std::string(halves->half1.text()));
  auto h2 = crypto::base64url_decode(std::string(halves->half2.text()));
  ASSERT_TRUE(h1 && h2);
  ASSERT_EQ(h1->size(), 32u);
  crypto::Bytes joined(32);
  for (int i = 0; i < 32; ++i) joined[i] = (*h1)[i] ^ (*h2)[i];
  EXPECT_EQ(crypto::hex_encode(joined), crypto::hex_encode(whole));
  // If half1 were the key itself, half2 would be all zeros and the XOR above would still hold;
  // this rules that out.
  EXPECT_NE(crypto::hex_encode(*h1), crypto::hex_encode(whole));
}

TEST(CapInvite, CohortSalts) {
  auto a = new_cohort_salt();
  auto b = new_cohort_salt();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  // Two draws must differ, which a constant or a repeated seed would fail; 43 characters are 32
  // bytes in base64url.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace skav::cap
