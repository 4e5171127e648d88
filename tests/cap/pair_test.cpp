// The pairing core: phrases, their store hash, the SPAKE2 exchange (checked
// against a plain-Python Edwards25519 oracle and pinned by a golden vector,
// which also freezes the labels) and the tag over the public key.
#include "cap/pair.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/proc/proc.hpp"
#include "support/hex.hpp"

namespace skav::cap::pair {
namespace {

namespace group = crypto::ed25519_group;
using crypto::hex_encode;

// Checks the phrase parser, the store hash, the SPAKE2 exchange, the public-key tag and the base64
// form. Expected values come from fixed strings or from Python child processes, so the C++ is
// compared with a second calculation. python() returns the child's output as lines, and callers
// assert the line count before indexing. In the exchange tests both sides start from a phrase,
// swap message() bytes, and each calls finish() on the other's message. Fixed scalars make the
// golden vector repeatable, while start() draws fresh ones.
std::vector<std::string> python(const std::vector<std::string>& args, const std::string& script = {}) {
  proc::Command py("/usr/bin/python3");
  // Without a script the oracle file runs and args are its commands; with one, Python's -c runs it
  // and args arrive in sys.argv[1:].
  if (script.empty()) {
    py.arg(SKAV_SOURCE_DIR "/tests/crypto/ed25519_oracle.py");
  } else {
    py.arg("-c");
    py.arg(script);
  }
  py.args(args);
  auto r = py.run();
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().error().report());
  std::vector<std::string> lines;
  // A child that could not be run has no output to read. One that ran but exited non-zero has
  // already failed the expectation, and its lines are still returned.
  if (!r) return lines;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A bad phrase records a failure and yields a default Phrase, so the test goes on without
// dereferencing an error.
Phrase phrase_of(std::string_view text) {
  auto p = parse_phrase(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : Phrase{};
}

// The 64-byte digest is reduced modulo the group order, so the same seed text gives the same
// scalar on every run.
crypto::SecretBytes scalar_of(std::string_view seed) { return group::scalar_reduce(crypto::sha512(seed)); }

std::string bytes_hex(std::span<const std::uint8_t> b) { return hex_encode(crypto::View(b)); }

TEST(PairPhrase, ReadingTable) {
  struct Case {
    std::string input;
    std::string want;  // the text form, or the error's display
  };
  const std::vector<Case> cases = {
      {"abandon ability able about", "abandon ability able about"},
      {"  ABANDON\tability   able About \r\n", "abandon ability able about"},
      // U+3000 and U+00A0 are white space too; words may repeat.
      {"zoo\u3000zoo\u00a0zoo zoo", "zoo zoo zoo zoo"},
      {"abandon ability able", "pairing phrase must be 4 words, got 3"},
      {"abandon ability able about above", "pairing phrase must be 4 words, got 5"},
      {"   ", "pairing phrase must be 4 words, got 0"},
      {"abandon Zebr4 able about", "pairing phrase word #2 (\"zebr4\") is not in the BIP39 English wordlist"},
      {"abandon ability able \"x\"", "pairing phrase word #4 (\"\\\"x\\\"\") is not in the BIP39 English wordlist"},
      // Only ASCII letters are lower-cased.
      {"ÀBANDON ability able about", "pairing phrase word #1 (\"Àbandon\") is not in the BIP39 English wordlist"},
  };
  for (const Case& c : cases) {
    auto p = parse_phrase(c.input);
    // Success and failure collapse into one string, so a phrase that parses when it should not
    // shows up as a mismatch too.
    std::string got = p ? std::string(phrase_text(*p).text()) : p.error().display();
    EXPECT_EQ(got, c.want) << c.input;
  }
}

TEST(PairPhrase, DrawnPhrasesAndTheStoreHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    Phrase p = generate_phrase();
    std::string text(phrase_text(p).text());
    EXPECT_EQ(phrase_of(text), p);
    seen.insert(text);
  }
  // Four words from the 2048-word BIP39 list give 2^44 phrases, so with uniform draws a repeat
  // among the 28 pairs of eight is about one in 10^12.
  EXPECT_EQ(seen.size(), 8u);
  // The hashed input is the label, a NUL byte and the normalised text. The backslash is doubled so
  // that Python reads the escape; a real NUL in the C++ literal would end the std::string there.
  auto want = python(
      {}, "import hashlib\nprint(hashlib.sha256(b'skav-cap-pair-nonce-v1\\0abandon ability able about').hexdigest())");
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(hex_encode(phrase_hash(phrase_of("abandon ability able about"))), want[0]);
}

TEST(PairSpake2, MessageIsXgPlusWsAndTheVectorIsFrozen) {
  Phrase phrase = phrase_of("abandon ability able about");
  crypto::SecretBytes x = scalar_of("grantor x");
  Spake2 a = start_with_scalar(phrase, x);
  ASSERT_EQ(a.message()[0], 0x53);
  group::Point s = generator_s();
  EXPECT_TRUE(group::is_valid_point(s));
  // Recomputes the phrase scalar w: SHA-512 of the text, read as a little-endian number and
  // reduced modulo L, the order of the Ed25519 base point.
  auto w = python({},
                  "import hashlib\nL = 2**252 + 27742317777372353535851937790883648493\n"
                  "print((int.from_bytes(hashlib.sha512(b'abandon ability able about').digest(), 'little') % L)"
                  ".to_bytes(32, 'little').hex())");
  ASSERT_EQ(w.size(), 1u);
  // One oracle run gives two lines, x*G and then w*S. The second is needed again below to unblind
  // the peer's element.
  auto parts = python({"base", hex_encode(x), "mul", w[0], hex_encode(s)});
  ASSERT_EQ(parts.size(), 2u);
  auto sum = python({"add", parts[0], parts[1]});
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(bytes_hex(std::span(a.message()).subspan(1)), sum[0]);

  // Golden: the generator, both messages and the HMAC key of a fixed pair of
  // scalars. A changed label or derivation shows here first.
  Spake2 b = start_with_scalar(phrase, scalar_of("grantee y"));
  auto ka = finish(a, b.message());
  auto kb = finish(b, a.message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex_encode(*ka), hex_encode(*kb));
  EXPECT_EQ(hex_encode(s), "967baeabda542eeeba5be597ce4d1e8df15729d9e42322b0187e1e93f59eece5");
  EXPECT_EQ(bytes_hex(a.message()), "53d86ae5c5fb7c387d9eb81247257c943a2ac6d902c263e1251b7216a5102ea8c9");
  EXPECT_EQ(bytes_hex(b.message()), "53881c499d956a04c36f9cbdec9e8e046a189bbc85df867b8a367f563b35a7edea");
  EXPECT_EQ(hex_encode(*ka), "c74a60ea02eebed19cd8b6a992469e162d39e08ae8da3ae65e8fe9452c704abb");

  // The key again from the oracle: K = x * (Y - w*S), the transcript hash,
  // then HKDF-SHA256 under the HMAC-key label.
  std::string y_element = bytes_hex(std::span(b.message()).subspan(1));
  auto unblinded = python({"sub", y_element, parts[1]});
  ASSERT_EQ(unblinded.size(), 1u);
  auto k = python({"mul", hex_encode(x), unblinded[0]});
  ASSERT_EQ(k.size(), 1u);
  std::string x_element = bytes_hex(std::span(a.message()).subspan(1));
  // min and max order the elements by byte value, so both sides hash the same transcript whichever
  // element is their own. One HKDF expand block, counter byte 1, already gives the 32 bytes
  // needed.
  auto key =
      python({x_element, y_element, k[0]},
             "import sys, hashlib, hmac\n"
             "h = lambda b: hashlib.sha256(b).digest()\n"
             "X, Y, K = (bytes.fromhex(a) for a in sys.argv[1:])\n"
             "shared = h(h(b'abandon ability able about') + h(b'skav-cap-pair-v1') + min(X, Y) + max(X, Y) + K)\n"
             "prk = hmac.new(bytes(32), shared, hashlib.sha256).digest()\n"
             "print(hmac.new(prk, b'skav-cap-pair-hmac-v1' + bytes([1]), hashlib.sha256).hexdigest())");
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(hex_encode(*ka), key[0]);
}

TEST(PairSpake2, SamePhraseAgreesDifferentPhraseDoesNot) {
  Phrase one = phrase_of("abandon ability able about");
  Phrase two = phrase_of("abandon ability able above");
  Spake2 a = start(one);
  Spake2 b = start(one);
  Spake2 c = start(two);
  EXPECT_NE(bytes_hex(a.message()), bytes_hex(b.message()));
  auto ab = finish(a, b.message());
  auto ba = finish(b, a.message());
  auto ac = finish(a, c.message());
  auto ca = finish(c, a.message());
  // finish() succeeds even with the peer that used another phrase. A mismatch only shows as two
  // different keys, so it has to be caught by a later check of the key, such as the tag.
  ASSERT_TRUE(ab && ba && ac && ca);
  EXPECT_EQ(hex_encode(*ab), hex_encode(*ba));
  EXPECT_NE(hex_encode(*ac), hex_encode(*ca));
  EXPECT_NE(hex_encode(*ab), hex_encode(*ac));
}

TEST(PairSpake2, FinishRefusesMalformedPeerMessages) {
  Phrase phrase = phrase_of("abandon ability able about");
  Spake2 a = start(phrase);
  Spake2 b = start(phrase);
  auto with_side = [](std::uint8_t side, const std::string& element_hex) {
    crypto::Bytes m{side};
    crypto::Bytes e = *testing::hex_bytes(element_hex);
    m.insert(m.end(), e.begin(), e.end());
    return m;
  };
  std::string b_element = bytes_hex(std::span(b.message()).subspan(1));
  // w*S alone unblinds to the identity.
  auto w = python({},
                  "import hashlib\nL = 2**252 + 27742317777372353535851937790883648493\n"
                  "print((int.from_bytes(hashlib.sha512(b'abandon ability able about').digest(), 'little') % L)"
                  ".to_bytes(32, 'little').hex())");
  ASSERT_EQ(w.size(), 1u);
  // If the peer sends Y = w*S, then Y - w*S is the identity and K is the identity for whatever x
  // we drew, so the key would no longer depend on our secret.
  auto ws = python({"mul", w[0], hex_encode(generator_s())});
  ASSERT_EQ(ws.size(), 1u);
  // Each entry breaks one rule: a length of 33, the side byte, an element that is not our own, or
  // a usable point. The 32-byte case drops the side byte and the 34-byte case appends one byte.
  const std::vector<std::pair<std::string, crypto::Bytes>> refused = {
      {"empty", {}},
      {"32 bytes", crypto::Bytes(b.message().begin() + 1, b.message().end())},
      {"34 bytes",
       [&] {
         crypto::Bytes m(b.message().begin(), b.message().end());
         m.push_back(0);
         return m;
       }()},
      {"side byte A", with_side(0x41, b_element)},
      {"our own message", crypto::Bytes(a.message().begin(), a.message().end())},
      {"identity", with_side(0x53, "0100000000000000000000000000000000000000000000000000000000000000")},
      {"order 2", with_side(0x53, "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"not canonical", with_side(0x53, "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"w*S", with_side(0x53, ws[0])},
  };
  for (const auto& [name, message] : refused) {
    auto k = finish(a, message);
    ASSERT_FALSE(k) << name;
    EXPECT_EQ(k.error().display(), "SPAKE2 protocol error — phrase mismatch or malformed peer message") << name;
  }
  // The refused messages leave the state usable: the same a still finishes with the genuine
  // message.
  EXPECT_TRUE(finish(a, b.message()));
}

TEST(PairTag, VerifyTable) {
  crypto::Bytes key(32, 9);
  crypto::Bytes pubkey(32, 1);
  auto tag = compute_tag(key, pubkey);
  ASSERT_TRUE(tag);
  crypto::Digest32 flipped = *tag;
  // Changes a single bit in the last byte, which a comparison that stopped early would miss.
  flipped[31] ^= 1;
  EXPECT_TRUE(verify_tag(key, pubkey, *tag));
  struct Case {
    crypto::Bytes pubkey, tag;
    std::string want;
  };
  const std::vector<Case> cases = {
      {crypto::Bytes(31, 1), crypto::Bytes(tag->begin(), tag->end()), "pubkey must be 32 bytes, got 31"},
      {pubkey, crypto::Bytes(33, 0), "HMAC tag must be 32 bytes, got 33"},
      {pubkey, crypto::Bytes(flipped.begin(), flipped.end()), "HMAC tag does not authenticate pubkey — abort pairing"},
      {crypto::Bytes(32, 2), crypto::Bytes(tag->begin(), tag->end()),
       "HMAC tag does not authenticate pubkey — abort pairing"},
  };
  for (const Case& c : cases) {
    auto r = verify_tag(key, c.pubkey, c.tag);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
  }
  EXPECT_EQ(compute_tag(key, crypto::Bytes(33, 0)).error().display(), "pubkey must be 32 bytes, got 33");
  // The tag is plain HMAC-SHA256 over the 32 public-key bytes, with no label or length mixed in.
  auto py =
      python({}, "import hmac, hashlib\nprint(hmac.new(bytes([9]*32), bytes([1]*32), hashlib.sha256).hexdigest())");
  ASSERT_EQ(py.size(), 1u);
  EXPECT_EQ(hex_encode(*tag), py[0]);
}

TEST(PairBase64, MessagesAreStandardWithoutPadding) {
  // 33 bytes are 11 groups of three, hence 44 characters with nothing to pad. Repeated 0xfb
  // encodes as "+/v7", so the text holds both characters in which the standard and URL-safe
  // alphabets differ.
  crypto::Bytes b(33, 0xfb);
  std::string text = encode_b64(b);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(*decode_b64("  " + text + "\r\n"), b);
  // Outer white space is trimmed, but padding is refused even though the rest of the text is
  // valid.
  EXPECT_FALSE(decode_b64(text + "="));
  EXPECT_EQ(decode_b64("-_-_").error().display(), "peer message is not valid base64");
}

}  // namespace
}  // namespace skav::cap::pair
