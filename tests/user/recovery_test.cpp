// Phrases and derived keys: the BIP-39 seed against python3-mnemonic, the
// published SLIP-0010 Ed25519 vectors, the checker's reasons, the text form
// of keys and the challenge signature check.
#include "user/recovery.hpp"

#include <gtest/gtest.h>

#include <set>

#include "oracle.hpp"
#include "support/hex.hpp"
#include "user/bip39.hpp"

namespace skav::user::recovery {
namespace {

constexpr const char* kAbandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

std::string hex(crypto::View v) { return crypto::hex_encode(v); }

// The list split from its one text: every word whole, in the list's order.
TEST(Bip39, WordsAreTheEnglishListInOrder) {
  const auto& words = bip39::english_words();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words[1024], "length");
  EXPECT_EQ(words.back(), "zoo");
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_GE(words[i].size(), 3u) << i;
    EXPECT_EQ(words[i].find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << i;
    if (i > 0) {
      EXPECT_LT(words[i - 1], words[i]) << i;
    }
  }
}

TEST(Bip39, SeedMatchesPythonMnemonic) {
  const std::string phrases[] = {
      kAbandon,
      "legal winner thank year wave sausage worth useful legal winner thank yellow",
      "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote",
  };
  for (const std::string& phrase : phrases) {
    auto checked = bip39::check(phrase);
    ASSERT_TRUE(checked) << checked.error().message();
    auto py = testing::python(
        {"-c", "import sys; from mnemonic import Mnemonic; print(Mnemonic.to_seed(sys.argv[1]).hex())", phrase});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(hex(bip39::seed(*checked)), py.out) << phrase;
  }
  EXPECT_EQ(hex(bip39::seed(*bip39::check(kAbandon))),
            "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1"
            "9a5ac40b389cd370d086206dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4");
}

// The words typed in capitals, or some of them, are the same phrase.
TEST(Bip39, CapitalsAreTheSameWords) {
  const std::string legal = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  const auto expected = hex(bip39::seed(*bip39::check(legal)));
  for (const std::string& typed :
       {std::string("LEGAL WINNER THANK YEAR WAVE SAUSAGE WORTH USEFUL LEGAL WINNER THANK YELLOW"),
        std::string("Legal winner thank year wave sausage worth useful legal winner thank Yellow")}) {
    auto checked = bip39::check(typed);
    ASSERT_TRUE(checked) << typed << ": " << checked.error().message();
    EXPECT_EQ(hex(bip39::seed(*checked)), expected) << typed;
  }
}

TEST(Bip39, GeneratedPhrasesCheckAndMatchPythonsEncoding) {
  const crypto::Bytes entropy = *skav::testing::hex_bytes("7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f");
  auto phrase = bip39::phrase_of(entropy);
  ASSERT_TRUE(phrase);
  auto py = testing::python(
      {"-c",
       "import sys; from mnemonic import Mnemonic; print(Mnemonic('english').to_mnemonic(bytes.fromhex(sys.argv[1])))",
       crypto::hex_encode(entropy)});
  EXPECT_EQ(phrase->text(), py.out);

  auto made = generate_recovery_phrase();
  ASSERT_TRUE(made);
  const std::string_view text = made->phrase.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 11);
  EXPECT_TRUE(bip39::check(text));
  EXPECT_EQ(made->public_key.size(), 43u);
  EXPECT_EQ(made->public_key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(public_key_text(derive_recovery_keypair(text)->public_key), made->public_key);
}

TEST(Bip39, ReasonsAreExact) {
  struct Case {
    std::string phrase;
    const char* error;
  };
  const Case cases[] = {
      {std::string(kAbandon) + " abandon",
       "invalid BIP39 mnemonic: mnemonic has an invalid word count: 13. Word count must be 12, 15, 18, 21, or 24"},
      {"", "invalid BIP39 mnemonic: mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
      {"abandoned abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "invalid BIP39 mnemonic: mnemonic contains an unknown word (word 0)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abou",
       "invalid BIP39 mnemonic: mnemonic contains an unknown word (word 11)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "invalid BIP39 mnemonic: the mnemonic has an invalid checksum"},
  };
  for (const Case& c : cases) {
    auto r = derive_keypair(c.phrase, 0);
    ASSERT_FALSE(r) << c.phrase;
    EXPECT_EQ(r.error().message(), c.error);
    // The reason never quotes the phrase.
    EXPECT_EQ(r.error().report().find("about"), std::string::npos);
  }
}

TEST(Bip39, BlanksAroundAndBetweenWordsDoNotMatter) {
  const auto plain = derive_keypair(kAbandon, 0);
  ASSERT_TRUE(plain);
  for (const std::string& variant :
       {std::string(
            "  abandon  abandon\tabandon abandon abandon abandon abandon abandon abandon abandon abandon about\n"),
        std::string(kAbandon) + "\r\n",
        // NFKD folds a no-break space to a plain one.
        std::string("abandon\xc2\xa0"
                    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about")}) {
    auto k = derive_keypair(variant, 0);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->public_key, plain->public_key);
  }
}

TEST(Slip10, Ed25519Vector1) {
  struct Step {
    std::uint32_t index;
    const char* chain;
    const char* key;
    const char* pub;
  };
  Node node = slip10_master(*skav::testing::hex_bytes("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(hex(node.chain_code), "90046a93de5380a72b5e45010748567d5ea02bbf6522f979e05c0d8d8ca9fffb");
  EXPECT_EQ(hex(node.key), "2b4be7f19ee27bbf30c667b642d5f4aa69fd169872f8fc3059c08ebae2eb19e7");
  const Step steps[] = {
      {0, "8b59aa11380b624e81507a27fedda59fea6d0b779a778918a2fd3590e16e9c69",
       "68e0fe46dfb67e368c75379acec591dad19df3cde26e63b93a8e704f1dade7a3",
       "8c8a13df77a28f3445213a0f432fde644acaa215fc72dcdf300d5efaa85d350c"},
      {1, "a320425f77d1b5c2505a6b1b27382b37368ee640e3557c315416801243552f14",
       "b1d0bad404bf35da785a64ca1ac54b2617211d2777696fbffaf208f746ae84f2",
       "1932a5270f335bed617d5b935c80aedb1a35bd9fc1e31acafd5372c30f5c1187"},
      {2, "2e69929e00b5ab250f49c3fb1c12f252de4fed2c1db88387094a0f8c4c9ccd6c",
       "92a5b23c0b8a99e37d07df3fb9966917f5d06e02ddbd909c7e184371463e9fc9",
       "ae98736566d30ed0e9d2f4486a64bc95740d89c7db33f52121f8ea8f76ff0fc1"},
      {2, "8f6d87f93d750e0efccda017d662a1b31a266e4a6f5993b15f5c1f07f74dd5cc",
       "30d1dc7e5fc04c31219ab25a27ae00b50f6fd66622f6e9c913253d6511d1e662",
       "8abae2d66361c879b900d204ad2cc4984fa2aa344dd7ddc46007329ac76c429c"},
      {1000000000, "68789923a0cac2cd5a29172a475fe9e0fb14cd6adb5ad98a3fa70333e7afa230",
       "8f94d394a8e8fd6b1bc2f3f49f5c47e385281d5c17e65324b0f62483e37e8793",
       "3c24da049451555d51a7014a37337aa4e12d41e485abccfa46b47dfb2af54b7a"},
  };
  for (const Step& s : steps) {
    node = slip10_derive_hardened(node.key, node.chain_code, s.index | 0x80000000u);
    EXPECT_EQ(hex(node.chain_code), s.chain) << s.index;
    EXPECT_EQ(hex(node.key), s.key) << s.index;
    EXPECT_EQ(hex(crypto::ed25519_from_seed(node.key)->public_key), s.pub) << s.index;
  }
}

TEST(Recovery, EachIndexGivesItsOwnKey) {
  std::set<std::string> keys;
  for (std::uint32_t i : {0u, 1u, 2u}) keys.insert(hex(derive_keypair(kAbandon, i)->public_key));
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(derive_server_keypair(kAbandon)->public_key, derive_keypair(kAbandon, 1)->public_key);
  EXPECT_EQ(derive_ssh_keypair(kAbandon)->public_key, derive_keypair(kAbandon, 2)->public_key);
  EXPECT_EQ(derive_recovery_keypair(kAbandon)->public_key, derive_recovery_keypair(kAbandon)->public_key);
}

TEST(Recovery, ChallengeSignatureCheck) {
  auto key = derive_recovery_keypair(kAbandon);
  ASSERT_TRUE(key);
  const std::string pub = public_key_text(key->public_key);
  crypto::Bytes challenge(32, 7);
  const auto sig = crypto::ed25519_sign(*key, challenge);
  EXPECT_TRUE(*verify_challenge_signature(pub, challenge, sig));
  crypto::Bytes other = challenge;
  other[0] = 8;
  EXPECT_FALSE(*verify_challenge_signature(pub, other, sig));
  EXPECT_FALSE(*verify_challenge_signature(pub, challenge, crypto::View(sig.data(), 63)));
  crypto::Bytes longer(sig.begin(), sig.end());
  longer.push_back(0);
  EXPECT_FALSE(*verify_challenge_signature(pub, challenge, longer));

  struct Case {
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {pub + "=", "invalid base64url pubkey: invalid base64url: unexpected padding"},
      {pub.substr(0, 42) + "+", "invalid base64url pubkey: invalid base64url: character outside the alphabet"},
      {"", "invalid pubkey length: expected 32, got 0"},
      {crypto::base64url_encode(crypto::Bytes(31, 1)), "invalid pubkey length: expected 32, got 31"},
      // The identity point: of small order.
      {crypto::base64url_encode(
           *skav::testing::hex_bytes("0100000000000000000000000000000000000000000000000000000000000000")),
       "invalid ed25519 public key: not a canonical point of the main subgroup"},
  };
  for (const Case& c : cases) {
    auto r = verify_challenge_signature(c.key, challenge, sig);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Recovery, OpenSshExportLayout) {
  auto key = derive_ssh_keypair(kAbandon);
  ASSERT_TRUE(key);
  const auto text = openssh_private_key(key->seed(), key->public_key);
  const std::string_view t = text.text();
  ASSERT_EQ(t.substr(0, 36), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  ASSERT_EQ(t.substr(t.size() - 34), "-----END OPENSSH PRIVATE KEY-----\n");
  std::string b64;
  std::string_view body = t.substr(36, t.size() - 36 - 34);
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    EXPECT_LE(nl, 70u);
    b64 += body.substr(0, nl);
    body.remove_prefix(nl + 1);
  }
  auto bin = crypto::base64_decode(b64);
  ASSERT_TRUE(bin);
  const std::string_view whole = crypto::View(*bin).text();
  ASSERT_EQ(whole.substr(0, 15), std::string_view("openssh-key-v1\0", 15));
  // The private section is the last string: its length is a multiple of 8
  // and it starts with two equal (zero) check numbers.
  const std::size_t pub_blob = 15 + 8 + 8 + 4 + 4;
  ASSERT_GT(whole.size(), pub_blob + 4);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(whole[at])) << 24 | std::uint32_t(std::uint8_t(whole[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(whole[at + 2])) << 8 | std::uint8_t(whole[at + 3]);
  };
  const std::size_t priv_at = pub_blob + 4 + u32(pub_blob);
  const std::uint32_t priv_len = u32(priv_at);
  EXPECT_EQ(priv_len % 8, 0u);
  EXPECT_EQ(priv_at + 4 + priv_len, whole.size());
  EXPECT_EQ(u32(priv_at + 4), 0u);
  EXPECT_EQ(u32(priv_at + 8), 0u);
  EXPECT_EQ(openssh_private_key(key->seed(), key->public_key).text(), t);
  EXPECT_EQ(openssh_public_line(key->public_key).substr(0, 12), "ssh-ed25519 ");
}

}  // namespace
}  // namespace skav::user::recovery
