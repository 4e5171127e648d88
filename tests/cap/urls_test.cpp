// Path-caps and the capability-URL renderers.
#include <gtest/gtest.h>

#include "cap/crockford.hpp"
#include "cap/derivation.hpp"
#include "cap/oracle.hpp"
#include "cap/url.hpp"
#include "support/hex.hpp"

namespace skav::cap {
namespace {

// Follows a path-cap from raw bytes to a finished URL. Crockford encoding is checked on small
// vectors, then derive_path_cap, which runs HKDF and encodes a prefix of its output, is checked
// for width, for agreement with Node and for sensitivity to its inputs. The URL tests feed caps,
// slugs and fragment keys to the renderers, which return either a URL or a typed error whose text
// is compared. The two halves meet in the length rule: widths of 48 to 128 bits give 10 to 26
// characters, the range the renderer accepts.
TEST(PathCap, CrockfordVector) {
  const std::uint8_t bytes[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // 64 bits make twelve groups of five with four bits left over, so there are 13 characters. The
  // last four bits, 0111, gain a zero on the right to become 01110, which is 14 or "E".
  EXPECT_EQ(crockford_encode(bytes), "008J4CT4ANK7E");
  const std::uint8_t ones[] = {0xff};
  // Eight one-bits split into 11111, which is 31 or "Z", and 111 filled to 11100, which is 28 or
  // "W".
  EXPECT_EQ(crockford_encode(ones), "ZW");
}

TEST(PathCap, WidthEdges) {
  crypto::Bytes secret(32, 7);
  struct Case {
    std::uint32_t bits;
    std::size_t chars;  // 0: refused
  };
  // The length is bits / 5 rounded up: 56 / 5 = 11.2 gives 12, while 120 / 5 gives exactly 24. The
  // refused widths break the rule in both ways: 49 is in range but not a multiple of 8, and 136 is
  // a multiple but too wide.
  for (Case c : {Case{47, 0}, Case{49, 0}, Case{129, 0}, Case{136, 0}, Case{0, 0}, Case{48, 10}, Case{56, 12},
                 Case{64, 13}, Case{72, 15}, Case{120, 24}, Case{128, 26}}) {
    auto r = derivation::derive_path_cap(secret, "salt", "eng", "welcome", c.bits);
    if (c.chars == 0) {
      ASSERT_FALSE(r) << c.bits;
      EXPECT_EQ(r.error().display(), "path-cap width " + std::to_string(c.bits) +
                                         " bits out of range; must be a multiple of 8 in [48, 128]");
    } else {
      ASSERT_TRUE(r) << c.bits;
      EXPECT_EQ(r->size(), c.chars) << c.bits;
    }
  }
}

TEST(PathCap, MatchesHkdfFromNode) {
  crypto::Bytes secret(32, 7);
  auto ours = derivation::derive_path_cap(secret, "salt", "eng", "welcome", 128);
  ASSERT_TRUE(ours);
  // Node repeats the derivation with the secret as key material, the salt as given, and an info
  // string of prefix, cohort, "/" and slug. It asks for 32 bytes and keeps 16, which is fair
  // because the start of HKDF output does not depend on the length requested.
  std::string okm = testing::node_eval(
      "const c=require('crypto');"
      "const "
      "k=c.hkdfSync('sha256',Buffer.alloc(32,7),Buffer.from('salt'),Buffer.from('skav/path-cap/v1/eng/welcome'),32);"
      "process.stdout.write(Buffer.from(k).subarray(0,16).toString('hex'))");
  auto first16 = testing::hex_bytes(okm);
  ASSERT_TRUE(first16);
  EXPECT_EQ(*ours, crockford_encode(*first16));
  // The 64-bit form is the first 8 of those bytes; its last character
  // carries 4 bits and a zero fill bit.
  auto short_cap = derivation::derive_path_cap(secret, "salt", "eng", "welcome", 64);
  ASSERT_TRUE(short_cap);
  EXPECT_EQ(*short_cap, crockford_encode(std::span<const std::uint8_t>(first16->data(), 8)));
  // A character's index in the alphabet is its five-bit value, so a zero fill bit at the low end
  // makes the index even.
  EXPECT_EQ(kCrockford.find(short_cap->back()) % 2, 0u);
}

TEST(PathCap, EveryInputCounts) {
  crypto::Bytes secret(32, 7);
  // Each line below changes one input against this base: one bit of the secret, or one letter of
  // the salt or cohort. The repeated call first shows that the result is deterministic.
  auto base = *derivation::derive_path_cap(secret, "salt", "eng", "welcome", 64);
  EXPECT_EQ(*derivation::derive_path_cap(secret, "salt", "eng", "welcome", 64), base);
  crypto::Bytes other = secret;
  other[31] ^= 1;
  EXPECT_NE(*derivation::derive_path_cap(other, "salt", "eng", "welcome", 64), base);
  EXPECT_NE(*derivation::derive_path_cap(secret, "salu", "eng", "welcome", 64), base);
  EXPECT_NE(*derivation::derive_path_cap(secret, "salt", "enh", "welcome", 64), base);
  // The slug is not normalised before derivation. The renderer gives "welcome" and "welcome.html"
  // the same file name, but their caps differ, so code that derives a cap again must use the same
  // spelling.
  EXPECT_NE(*derivation::derive_path_cap(secret, "salt", "eng", "welcome.html", 64), base);
}

TEST(CapUrl, RendererTable) {
  using K = url::CapUrlError::Kind;
  const std::string key(43, 'k');
  struct Case {
    const char* scheme;
    const char* host;
    const char* path_cap;
    const char* slug;
    std::string expected;  // the URL, or the error text
    bool ok;
  };
  // ".html" is added only when the slug lacks it, and a space in a slug is kept unescaped. The
  // host may carry a port but no path, query, fragment, user part, backslash, blank or control
  // character, including the non-ASCII U+0085. Lower-case letters in a cap are refused, not folded
  // to upper case.
  const Case cases[] = {
      {"https", "wiki.example.org", "008J4CT4ANK7E", "welcome", "https://wiki.example.org/c/008J4CT4ANK7E/welcome.html",
       true},
      {"https", "h", "0123456789", "welcome.html", "https://h/c/0123456789/welcome.html", true},
      {"https", "h:8443", "0123456789", "guide/intro", "https://h:8443/c/0123456789/guide/intro.html", true},
      {"https", "h", "0123456789", "guide/intro.html", "https://h/c/0123456789/guide/intro.html", true},
      {"https", "h", "0123456789", "two words", "https://h/c/0123456789/two words.html", true},
      {"git+ssh", "h", "0123456789", "a", "git+ssh://h/c/0123456789/a.html", true},
      {"", "h", "0123456789", "a", "URL has no scheme://host authority", false},
      {"ht tp", "h", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "h/wiki", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "h x", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "h\x7f", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "h\u0085", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "h?", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "h#x", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "u@h", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "h\\evil", "0123456789", "a", "URL has no scheme://host authority", false},
      {"https", "h", "012345678", "a", "path-cap length 9 chars is outside the [10, 26] range", false},
      {"https", "h", "0123456789ABCDEFGHJKMNPQRST", "a", "path-cap length 27 chars is outside the [10, 26] range",
       false},
      {"https", "h", "01234abcde", "a", "path-cap contains non-Crockford character 'a'", false},
      {"https", "h", "0123456789I", "a", "path-cap contains non-Crockford character 'I'", false},
      {"https", "h", "0123456789", "", "slug is empty", false},
      {"https", "h", "0123456789", "a?b", "slug contains `?`, `#`, or control chars", false},
      {"https", "h", "0123456789", "a#b", "slug contains `?`, `#`, or control chars", false},
      {"https", "h", "0123456789", "a\nb", "slug contains `?`, `#`, or control chars", false},
      {"https", "h", "0123456789", "/intro", "slug contains `?`, `#`, or control chars", false},
      {"https", "h", "0123456789", "intro/", "slug contains `?`, `#`, or control chars", false},
      {"https", "h", "0123456789", "a//b", "slug contains `?`, `#`, or control chars", false},
  };
  for (const Case& c : cases) {
    auto r = url::render_cap_url(c.scheme, c.host, c.path_cap, c.slug);
    if (c.ok) {
      ASSERT_TRUE(r) << c.host << " " << c.slug << ": " << r.error().display();
      EXPECT_EQ(*r, c.expected);
      // Both keyed forms are the plain URL plus a fragment, "#k=" for a delegated key and "#k1="
      // for a split key.
      EXPECT_EQ(*url::render_delegated_url(c.scheme, c.host, c.path_cap, c.slug, key), c.expected + "#k=" + key);
      EXPECT_EQ(*url::render_split_key_url(c.scheme, c.host, c.path_cap, c.slug, key), c.expected + "#k1=" + key);
    } else {
      ASSERT_FALSE(r) << c.host << " " << c.slug;
      EXPECT_EQ(r.error().display(), c.expected) << c.host << " " << c.slug;
    }
  }
  // Compares the error object itself, so the kind and the stored character must match and not just
  // the text.
  EXPECT_EQ(url::render_cap_url("https", "h", "01234abcde", "a").error(), url::CapUrlError(K::PathCapCharset, 0, 'a'));
}

TEST(CapUrl, FragmentKeys) {
  struct Case {
    std::string key;
    const char* error;
  };
  // Length is counted in characters, not bytes, and checked before the alphabet. 41 letters and an
  // "é" are 43 bytes in UTF-8 but 42 characters, so the length is refused; with 42 letters the
  // count is right and the error names the whole "é", not one of its bytes.
  const Case cases[] = {
      {std::string(43, 'A'), nullptr},
      {std::string(42, '-') + "_", nullptr},
      {std::string(43, 'A') + "=", "fragment key is 44 chars, expected exactly 43"},
      {std::string(42, 'A'), "fragment key is 42 chars, expected exactly 43"},
      {std::string(42, 'A') + "+", "fragment contains non-base64url character '+'"},
      {std::string(42, 'A') + "/", "fragment contains non-base64url character '/'"},
      {std::string(41, 'A') + "\u00e9", "fragment key is 42 chars, expected exactly 43"},
      {std::string(42, 'A') + "\u00e9", "fragment contains non-base64url character '\u00e9'"},
  };
  for (const Case& c : cases) {
    auto r = url::render_delegated_url("https", "h", "0123456789", "a", c.key);
    if (!c.error) {
      EXPECT_TRUE(r) << c.key;
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(CapUrl, ErrorTextsOfTheReadBackVariants) {
  using K = url::CapUrlError::Kind;
  // These errors are built directly, without a URL to parse, so only their wording is tested.
  EXPECT_EQ(url::CapUrlError(K::MissingCapPrefix).display(), "path does not start with `/c/`");
  EXPECT_EQ(url::CapUrlError(K::QueryNotAllowed).display(), "query strings are not allowed on capability URLs");
  // The fourth argument carries the offending prefix, and the number and character before it do
  // not appear in this text.
  EXPECT_EQ(url::CapUrlError(K::FragmentPrefix, 0, 0, "x=").display(),
            "fragment prefix `x=` is not one of `k=` / `k1=`");
  // A control character is shown as an escape, which keeps the message on one line.
  EXPECT_EQ(url::CapUrlError(K::PathCapCharset, 0, '\n').display(), "path-cap contains non-Crockford character '\\n'");
}

}  // namespace
}  // namespace skav::cap
