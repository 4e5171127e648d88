// The crypto layer against published vectors (FIPS 180, RFC 4231, 5869,
// 8032, 7748, 4648) and, for PBKDF2, Python's hashlib.
#include "base/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/proc/proc.hpp"
#include "support/hex.hpp"

namespace skav::crypto {
namespace {

// Feeds fixed inputs to the hash, MAC, key derivation, signature, key exchange, encoding and
// secret buffer functions and compares the results as hex or text, then feeds malformed input and
// expects a refusal. Each test builds its own values, so none depends on another having run. Long
// hex inputs pass through unhex, which dereferences the decoder's result unchecked and so must be
// given only well-formed literals. The PBKDF2 test starts a Python process for its reference
// values and needs /usr/bin/python3.
Bytes unhex(std::string_view s) { return *testing::hex_bytes(s); }

TEST(Crypto, DigestsAndMacsMatchPublishedVectors) {
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_encode(hmac_sha512("Jefe", "what do ya want for nothing?")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // Splitting a message across updates, with an empty piece in the middle, must not change its
  // digest.
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish(), sha256("abc"));
}

TEST(Crypto, HkdfMatchesRfc5869) {
  // Both RFC cases below use this key. Their 42 bytes exceed one 32-byte SHA-256 output, so
  // expansion needs a second block, of which 10 bytes are kept.
  const Bytes ikm(22, 0x0b);
  auto okm = hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt, no info.
  auto empty = hkdf_sha256(ikm, View(), View(), 42);
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex_encode(*empty), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // HKDF numbers its blocks with a single byte, so 255 * 32 = 8160 bytes is the most it can give;
  // 8161 must be refused, not wrapped around.
  EXPECT_FALSE(hkdf_sha256(ikm, View(), View(), 255 * 32 + 1));
  EXPECT_FALSE(hkdf_sha256(ikm, View(), View(), 0));
}

TEST(Crypto, Pbkdf2MatchesHashlib) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
  };
  // Covers an empty password, an empty salt and a password with non-ASCII bytes.
  for (const Case c : {Case{"password", "salt", 1}, Case{"", "mnemonic", 2048}, Case{"p\xc3\xa4ss", "", 7}}) {
    proc::Command py("/usr/bin/python3");
    // The values travel as arguments, so they need no quoting inside the script. Python decodes
    // its arguments to text, and surrogateescape turns bytes it could not decode back into the
    // originals.
    py.args({"-c",
             "import hashlib,sys;"
             "print(hashlib.pbkdf2_hmac('sha512', sys.argv[1].encode('utf-8','surrogateescape'),"
             " sys.argv[2].encode(), int(sys.argv[3]), 64).hex())",
             c.password, c.salt, std::to_string(c.iterations)});
    auto r = py.run();
    ASSERT_TRUE(r && r->status.code == 0);
    auto mine = pbkdf2_hmac_sha512(c.password, c.salt, c.iterations, 64);
    ASSERT_TRUE(mine);
    // Python's print ends its line with a newline, so one is added to our side.
    EXPECT_EQ(hex_encode(*mine) + "\n", r->out) << c.password;
  }
  EXPECT_FALSE(pbkdf2_hmac_sha512("p", "s", 0, 64));
}

TEST(Crypto, Ed25519SignsAsRfc8032AndVerifiesStrictly) {
  auto key = ed25519_from_seed(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_encode(key->public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig = ed25519_sign(*key, "");
  EXPECT_EQ(hex_encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
            "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key->public_key, "", sig));
  EXPECT_EQ(hex_encode(key->seed()), "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

  // S + L is the same signature to a lax verifier; a strict one refuses it.
  static const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Works on a copy, since the untouched signature is used again below. Bytes 0 to 31 hold R and
  // bytes 32 to 63 hold S, lowest byte first.
  auto malleable = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds byte by byte with carry. S starts with 0x5f, so the first sum is 0x5f + 0xed = 0x14c:
    // 0x4c is stored and 1 carried. S is below L, so the total still fits in 32 bytes and no carry
    // is lost at the end.
    const unsigned v = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(ed25519_verify(key->public_key, "", malleable));

  auto tampered = sig;
  // Flips one bit of R and leaves S alone.
  tampered[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(key->public_key, "", tampered));
  EXPECT_FALSE(ed25519_verify(key->public_key, "x", sig));
  // The identity point as key, with R the identity and S zero, satisfies
  // the equation for every message; only a small-order check refuses it.
  Bytes identity(32, 0);
  // A point is encoded as its y coordinate, lowest byte first, with the sign of x in the top bit.
  // The identity is (0, 1), hence a 1 followed by 31 zeros.
  identity[0] = 1;
  Bytes forged(64, 0);
  forged[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, "anything", forged));
  EXPECT_FALSE(ed25519_verify(Bytes(31, 1), "", sig));
  // The bytes are those of the valid signature less the last, so only the length can cause the
  // refusal.
  EXPECT_FALSE(ed25519_verify(key->public_key, "", View(sig.data(), 63)));
  EXPECT_FALSE(ed25519_from_seed(Bytes(31, 0)));

  EXPECT_TRUE(ed25519_is_valid_public_key(key->public_key));
  EXPECT_FALSE(ed25519_is_valid_public_key(identity));
  // Without the sign bit this reads as y = 2^255 - 1, which is above the field prime 2^255 - 19.
  EXPECT_FALSE(ed25519_is_valid_public_key(Bytes(32, 0xff)));  // not canonical
  EXPECT_FALSE(ed25519_is_valid_public_key(Bytes(31, 1)));
}

TEST(Crypto, X25519PublicKeyMatchesRfc7748) {
  // The secrets are raw and get clamped in the computation: the first byte 0x77 acts as 0x70 and
  // the last, 0x2a, as 0x6a. Skipping that step would give another public key.
  const auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_from_secret(alice);
  auto bob_pub = x25519_public_from_secret(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex_encode(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_FALSE(x25519_public_from_secret(Bytes(31, 1)));
}

TEST(Crypto, RandomBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) seen.insert(*random_hex(16));
  // A set drops duplicates, so eight entries mean that no two draws were equal.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.begin()->size(), 32u);
  // Asking for no bytes succeeds with an empty result, unlike hkdf_sha256, which refuses a length
  // of zero.
  EXPECT_EQ(random_bytes(std::size_t{0})->size(), 0u);
  auto a = ed25519_generate();
  auto b = ed25519_generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
}

TEST(Crypto, ConstantTimeEq) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("abc", std::string("abc")));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  // A prefix is not equal: comparing only the shorter length would wrongly accept this pair.
  EXPECT_FALSE(constant_time_eq("abc", "ab"));
}

TEST(Crypto, Base64EncodesRfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* padded;
  };
  // Lengths 0 to 6 meet each remainder modulo 3 at least twice, and so each amount of padding.
  for (const Case c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                       Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    std::string bare = c.padded;
    // "Zg==" has its last other character at index 1, so erasing from 2 leaves "Zg". For the empty
    // string the search gives npos, and npos + 1 wraps to 0, which erases nothing.
    bare.erase(bare.find_last_not_of('=') + 1);
    EXPECT_EQ(base64_encode(c.plain), c.padded);
    EXPECT_EQ(base64_encode(c.plain, Padding::Without), bare);
    EXPECT_EQ(base64url_encode(c.plain, Padding::With), c.padded);
    // With no padding argument the URL form leaves padding out, while base64_encode above adds it.
    EXPECT_EQ(base64url_encode(c.plain), bare);
    EXPECT_EQ(View(*base64_decode(c.padded)).text(), c.plain);
    EXPECT_EQ(View(*base64url_decode(bare)).text(), c.plain);
    EXPECT_EQ(base64_decode_secret(c.padded)->text(), c.plain);
  }
  // These 24 bits split into the values 62, 63, 62, 63, the only two on which the alphabets
  // differ.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64url_encode(high), "-_-_");
}

TEST(Crypto, Base64DecodingIsStrict) {
  struct Case {
    const char* text;
    bool url;
    Padding padding;
    const char* error;  // nullptr: accepted
  };
  // One byte fills 8 of the 12 bits in two characters, and the 4 left over must be zero: "g" is
  // 100000 and passes, "h" is 100001 and fails. The messages also fix the order of checks: "Zm9v+"
  // has an impossible length of five, yet the bad character is what gets reported.
  const Case cases[] = {
      {"Zg==", false, Padding::With, nullptr},
      {"Zg=", false, Padding::With, "invalid base64: length is not a multiple of four"},
      {"Zg", false, Padding::With, "invalid base64: length is not a multiple of four"},
      {"Zh==", false, Padding::With, "invalid base64: non-zero trailing bits"},
      {"Z===", false, Padding::With, "invalid base64: unexpected padding"},
      {"Zg=A", false, Padding::With, "invalid base64: unexpected padding"},
      {"-_-_", false, Padding::With, "invalid base64: character outside the alphabet"},
      {"Zg", true, Padding::Without, nullptr},
      {"Zg==", true, Padding::Without, "invalid base64url: unexpected padding"},
      {"Zh", true, Padding::Without, "invalid base64url: non-zero trailing bits"},
      {"Zm8", true, Padding::Without, nullptr},
      {"Zm9", true, Padding::Without, "invalid base64url: non-zero trailing bits"},
      {"Z", true, Padding::Without, "invalid base64url: impossible length"},
      {"+/+/", true, Padding::Without, "invalid base64url: character outside the alphabet"},
      {" Zg", true, Padding::Without, "invalid base64url: character outside the alphabet"},
      {"Zm8\n", true, Padding::Without, "invalid base64url: character outside the alphabet"},
      {"Zg==", true, Padding::With, nullptr},
      {"Zm9v=", true, Padding::Without, "invalid base64url: unexpected padding"},
      {"Zm9v+", true, Padding::Without, "invalid base64url: character outside the alphabet"},
  };
  for (const Case& c : cases) {
    auto r = c.url ? base64url_decode(c.text, c.padding) : base64_decode(c.text, c.padding);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.text;
    } else {
      // Must be an ASSERT, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(Crypto, HexRoundTrips) {
  // Decoding takes digits of either case; encoding writes lower case.
  EXPECT_EQ(hex_encode(*testing::hex_bytes("00ffA0")), "00ffa0");
  EXPECT_FALSE(testing::hex_bytes("0"));
  EXPECT_FALSE(testing::hex_bytes("zz"));
}

TEST(Crypto, SecretBytesKeepAndGiveUpTheirBytes) {
  SecretBytes s("seed words");
  s.append(" more");
  EXPECT_EQ(s.text(), "seed words more");
  SecretBytes copy = s;
  SecretBytes moved = std::move(s);
  // A moved-from SecretBytes is promised to be empty, so no secret stays behind in the source.
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.text(), "seed words more");
  moved.resize(4);
  EXPECT_EQ(moved.text(), "seed");
  moved.resize(6);
  EXPECT_EQ(moved.size(), 6u);
  // Index 5 held the "w" of "words" before the cut to four bytes. Growing again must show zero
  // there, not the old byte.
  EXPECT_EQ(moved.data()[5], 0);
  // The copy still holds 15 bytes here, so assignment has to replace longer content with shorter.
  copy = moved;
  EXPECT_EQ(copy.size(), 6u);
  copy.clear();
  EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace skav::crypto
