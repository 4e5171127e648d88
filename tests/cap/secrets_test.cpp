// The cap secret, the signing key and the labels every pasted secret and
// derived URL depends on.
#include <gtest/gtest.h>

#include "base/crypto/crypto.hpp"
#include "cap/derivation.hpp"
#include "cap/genkey.hpp"
#include "config/caps.hpp"

namespace skav::cap::genkey {
namespace {

// A secret made of the random bytes 00 01 .. 1f under the frozen label.
constexpr const char* kGolden = "AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4foEeMxykqFMx+TMT5vOLR";

// Pins the layout of the cap secret and follows generated keys through the code that reads them. A
// secret is one version byte, 32 random bytes and a 15-byte checksum, 48 bytes in all, which
// base64 turns into 64 characters without padding. The first test builds kGolden from known bytes,
// and the table test then damages that same string in different ways. The remaining tests call
// generate() and pass its output to the parser, the recipients check and the JSON renderer.
TEST(CapSecret, LabelsAreFrozen) {
  // Changing any of these invalidates every secret already pasted and
  // every capability URL already handed out.
  EXPECT_EQ(kChecksumLabel, "skav cap-secret checksum v1");
  EXPECT_EQ(kChecksumLabel.size(), 27u);
  EXPECT_EQ(derivation::kPathCapInfoPrefix, "skav/path-cap/v1/");
  crypto::Bytes random(32);
  for (int i = 0; i < 32; ++i) random[i] = static_cast<std::uint8_t>(i);
  Checksum sum = secret_checksum(1, random);
  crypto::Bytes whole = {1};
  whole.insert(whole.end(), random.begin(), random.end());
  whole.insert(whole.end(), sum.begin(), sum.end());
  EXPECT_EQ(crypto::base64_encode(whole), kGolden);
  auto parsed = parse_cap_secret(kGolden);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, 1);
  EXPECT_EQ(crypto::hex_encode(parsed->random), crypto::hex_encode(random));
}

TEST(CapSecret, ChecksAsTheyShould) {
  std::string golden = kGolden;
  std::string changed_last = golden;
  // Picks a letter that differs from the present one, so the text really changes. With 48 bytes
  // the last character carries six full data bits, so the result is still valid base64 of the
  // right length and only the checksum can reject it.
  changed_last.back() = changed_last.back() == 'A' ? 'B' : 'A';
  // The blank makes 65 characters, so the length rule answers before the alphabet rule sees the
  // space.
  std::string inner_blank = golden.substr(0, 10) + " " + golden.substr(10);
  std::string url_safe = golden;
  // Swapping one character keeps the length at 64, which lets the alphabet rule answer.
  url_safe[golden.find('+')] = '-';
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const std::string env = "SKAV_CAP_SECRET";
  // 47 bytes encode to 64 characters with one "=", so the text is as long as a real secret and
  // only the decoded size gives it away. This text and the next begin with version byte 0, and the
  // length error they get shows that size is checked before version.
  const std::string tail47 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string tail49 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  const std::string version2 = "AgABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fSFeKpShi9zMNtLg3Vxbu";
  const Case cases[] = {
      {golden, nullptr},
      {"  \t" + golden + "\n\r\n", nullptr},
      {"\u3000" + golden + "\u00a0", nullptr},  // Unicode white space at the ends
      {inner_blank,
       "SKAV_CAP_SECRET does not parse as base64 (invalid base64: length is not a multiple of four) — re-run `skav cap "
       "genkey` and paste the output verbatim"},
      {url_safe,
       "SKAV_CAP_SECRET does not parse as base64 (invalid base64: character outside the alphabet) — re-run `skav cap "
       "genkey` and paste the output verbatim"},
      {golden.substr(0, 62),
       "SKAV_CAP_SECRET does not parse as base64 (invalid base64: length is not a multiple of four) — re-run `skav cap "
       "genkey` and paste the output verbatim"},
      {tail47,
       "SKAV_CAP_SECRET decodes to 47 bytes but 48 are required (1-byte version || 32-byte random || 15-byte "
       "checksum) — re-run `skav cap genkey`"},
      {tail49,
       "SKAV_CAP_SECRET decodes to 49 bytes but 48 are required (1-byte version || 32-byte random || 15-byte "
       "checksum) — re-run `skav cap genkey`"},
      {version2,
       "SKAV_CAP_SECRET has version byte 0x02; this binary only understands 0x01 — upgrade skav or re-run `skav cap "
       "genkey`"},
      {changed_last,
       "SKAV_CAP_SECRET checksum mismatch — the secret appears corrupted (paste truncation, extra whitespace, or "
       "substitution); re-run `skav cap genkey` and paste the output verbatim."},
  };
  for (const Case& c : cases) {
    auto r = parse_cap_secret(c.text);
    if (!c.error) {
      // gtest evaluates the streamed part only when the expectation fails, so a good result is not
      // asked for its error.
      EXPECT_TRUE(r) << c.text << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
  }
}

TEST(CapSecret, TwoGenerationsDifferAndEachPassesTheCheck) {
  auto a = generate();
  auto b = generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secret.text(), b->secret.text());
  EXPECT_NE(a->signing_key.text(), b->signing_key.text());
  EXPECT_NE(a->public_key, b->public_key);
  for (const CapKeys* k : {&*a, &*b}) {
    // 48 bytes divide evenly into groups of three, giving 64 characters and no "=". The 32-byte
    // signing key and public key leave two bytes over, giving 44 characters with one "=".
    EXPECT_EQ(k->secret.size(), 64u);
    EXPECT_EQ(k->secret.text().find('='), std::string_view::npos);
    EXPECT_TRUE(parse_cap_secret(k->secret.text()));
    EXPECT_EQ(k->signing_key.size(), 44u);
    EXPECT_EQ(k->signing_key.text().back(), '=');
    EXPECT_EQ(k->public_key.size(), 44u);
    // The printed secret key is the seed of the printed public key.
    auto seed = crypto::base64_decode(std::string(k->signing_key.text()));
    ASSERT_TRUE(seed);
    auto pair = crypto::ed25519_from_seed(*seed);
    ASSERT_TRUE(pair);
    EXPECT_EQ(crypto::base64_encode(pair->public_key), k->public_key);
    EXPECT_EQ(crypto::hex_encode(k->secret_bytes),
              crypto::hex_encode(*crypto::base64_decode(std::string(k->secret.text()))));
  }
}

TEST(CapSecret, TheShownSigningPubkeyPassesTheRecipientsCheck) {
  auto keys = generate();
  ASSERT_TRUE(keys);
  std::string text(render_text(*keys).text());
  // Takes the last such line in the output, then the text between its quotes, so what is checked
  // is what a user would copy.
  std::string last = text.substr(text.rfind("#   signing_pubkey = "));
  std::string shown = last.substr(last.find('"') + 1);
  shown = shown.substr(0, shown.find('"'));
  // 51 is the 8 characters of "ed25519:" plus 43 for a 32-byte key in base64 without "=", one
  // fewer than public_key, which keeps its padding.
  EXPECT_EQ(shown.size(), 51u);
  config::RecipientsFile r;
  r.version = 1;
  r.vault.signing_pubkey = shown;
  EXPECT_TRUE(r.validate());
  EXPECT_EQ(shown, signing_pubkey_string(keys->public_key_bytes));
}

TEST(CapSecret, JsonFormKeepsItsKeysInByteOrder) {
  auto keys = generate();
  ASSERT_TRUE(keys);
  json::Value v = render_json(*keys);
  std::vector<std::string> top;
  for (const auto& [k, _] : v.as_object()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"command", "secret", "signing_key", "spec", "storage"}));
  EXPECT_EQ(v.find("secret")->find("value")->as_string(), keys->secret.text());
  EXPECT_EQ(v.find("secret")->find("version")->as_u64(), 1u);
  EXPECT_EQ(v.find("signing_key")->find("public_key")->as_string(), keys->public_key);
  // Strings are overwritten in place and keep their length, so the value reads back as 64 zero
  // bytes and not as an empty string.
  wipe_strings(v);
  EXPECT_EQ(v.find("secret")->find("value")->as_string(), std::string(64, '\0'));
}

}  // namespace
}  // namespace skav::cap::genkey
