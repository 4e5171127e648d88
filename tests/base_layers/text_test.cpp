/*
 * Checks the text helpers against tables of inputs and expected outputs: case mapping, character
 * properties, normalisation, display width, domain names, escaping, UTF-8 decoding and
 * percent-encoding. The casing and normalising functions repair ill-formed UTF-8 first, so a bad
 * byte comes out as U+FFFD instead of causing an error. idna_to_ascii is the one tested here that
 * reports failure to its caller. The non-ASCII expectations follow Unicode's rules, so many of
 * them differ from the input in length.
 */
#include "base/text/text.hpp"

#include "base/text/percent.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace skav::text;

struct Pair {
  std::string in, out;
};

TEST(Text, LowerCasingIsFullAndUsesTheRootLocale) {
  const std::vector<Pair> cases = {
      {"İstanbul", "i\u0307stanbul"},  // not Turkish dotless rules
      {"ß", "ß"},
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"ΣΑΣ ΟΔΟΣ.", "σας οδος."},
      {"Σ", "σ"},  // a lone capital sigma is not final
      {"ǅ", "ǆ"},
      {"ABC-Ä", "abc-ä"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  // Into a string that held the last word, the same, ASCII or not.
  std::string into = "a longer word than any below";
  for (const auto& c : cases) {
    to_lower_into(c.in, into);
    EXPECT_EQ(into, c.out) << c.in;
    to_lower_into("MiXeD 42", into);
    EXPECT_EQ(into, "mixed 42");
  }
  // The literal is split because a hex escape takes in as many hex digits as follow: "\xffB" would
  // be read as one escape.
  to_lower_into(
      "A\xff"
      "B",
      into);
  EXPECT_EQ(into, to_lower("A\xff"
                           "B"));
  to_lower_into("", into);
  EXPECT_EQ(into, "");
}

// ASCII takes a road of its own; one non-ASCII letter sends the same bytes
// through ICU.
TEST(Text, AsciiLowerCasesAsIcuDoes) {
  std::string all;
  // All 128 ASCII values take part, NUL and the other control characters included.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(to_lower(all + "\u00c9"), to_lower(all) + "\u00e9");
}

TEST(Text, UpperCasing) {
  // Upper-casing can lengthen the text: one ß becomes two letters, and the ligature ﬁ becomes F
  // and I.
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("ﬁx"), "FIX");
}

TEST(Text, InvalidInputIsDecodedLossilyFirst) {
  EXPECT_EQ(to_lower("A\xff"
                     "B"),
            "a\uFFFDb");
  EXPECT_EQ(nfc("\xc3"), "\uFFFD");
}

TEST(Text, Properties) {
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_TRUE(is_alphabetic(U'漢'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  // Numeric is wider than decimal digits: a fraction, an Arabic-Indic digit and a Roman numeral
  // come from three different Unicode categories.
  EXPECT_TRUE(is_numeric(U'½'));
  EXPECT_TRUE(is_numeric(U'٣'));
  EXPECT_TRUE(is_numeric(U'Ⅻ'));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(0x85));
  // Despite its name, the zero width space lacks Unicode's White_Space property.
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_TRUE(is_alphanumeric(U'x'));
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

TEST(Text, Normalisation) {
  EXPECT_EQ(nfc("e\u0301"), "é");
  EXPECT_EQ(nfkd("é"), "e\u0301");
  // The compatibility form also replaces the ligature and the superscript with plain characters,
  // which loses the distinction; nfc would keep both.
  EXPECT_EQ(nfkd("ﬁ²"), "fi2");
}

TEST(Text, DisplayWidth) {
  // Fullwidth letters count two columns each, so four make 8. The vowel U+1161 joins the syllable
  // before it and adds nothing, a tab counts 0 and a soft hyphen 1.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"abc", 3}, {"日本語", 6}, {"ｆｕｌｌ", 8}, {"e\u0301", 1}, {"\u200b", 0},
      {"😀", 2},   {"\t", 0},     {"한\u1161", 2}, {"", 0},        {"\u00ad", 1},
  };
  for (const auto& [s, w] : cases) EXPECT_EQ(display_width(s), w) << s;
}

TEST(Text, IdnaToAscii) {
  const std::vector<Pair> ok = {
      {"Bücher.example", "xn--bcher-kva.example"},
      {"EXAMPLE.org", "example.org"},
      {"faß.de", "xn--fa-hia.de"},  // non-transitional: ß is kept
      {"example.org.", "example.org."},
      {"-leading.example", "-leading.example"},  // hyphens are not checked
      {"日本.jp", "xn--wgv71a.jp"},
  };
  for (const auto& c : ok) {
    auto r = idna_to_ascii(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out);
  }
  // Each fails for its own reason: an xn-- label that does not decode to a permitted name, a label
  // mixing Hebrew and Latin letters against the bidirectional rules, and U+FFFD, which is not
  // allowed in a name.
  for (std::string bad : {"xn--a.example", "\u05D0a.example", "a\uFFFDb.example"}) {
    auto r = idna_to_ascii(bad);
    ASSERT_FALSE(r) << bad;
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().message().rfind("invalid domain name: ", 0), 0u);
  }
}

TEST(Text, TerminalStandIns) {
  const std::vector<Pair> cases = {
      {"a\x1b[31mb", "a\u241b[31mb"},
      {"x\ny\tz\r", "x\u240ay\u2409z\u240d"},
      {std::string("\0", 1), "\u2400"},
      {"\x7f", "\u2421"},
      {"\u0085", "\\u{85}"},
      {"evil\u202etxt.exe", "evil\\u{202e}txt.exe"},
      {"bad\xff", "bad\uFFFD"},
      {"日本 é", "日本 é"},
  };
  for (const auto& c : cases) EXPECT_EQ(for_terminal(c.in), c.out) << c.in;
  // With the flag set, line breaks and tabs pass through, but ESC is still replaced.
  EXPECT_EQ(for_terminal("a\nb\tc\x1b", true), "a\nb\tc\u241b");
}

TEST(Text, EscapeDebug) {
  // Only the quote that delimits the result is escaped: the double one in a string, the single one
  // in a character. The combining accent is escaped as well, since it would otherwise attach to
  // the character before it.
  EXPECT_EQ(escape_debug("a\"b'\\\n\u0301\u00a0é"), "\"a\\\"b'\\\\\\n\\u{301}\\u{a0}é\"");
  EXPECT_EQ(escape_debug_char(U'\''), "'\\''");
  EXPECT_EQ(escape_debug_char(U'"'), "'\"'");
  EXPECT_EQ(escape_debug_char(0), "'\\0'");
  EXPECT_EQ(escape_debug_char(0x1b), "'\\u{1b}'");
}

TEST(Utf8, IllFormedSubpartsBecomeOneReplacementEach) {
  // A sequence that starts well and is cut short counts as one error, so F0 9F 98 gives one mark.
  // In ED A0 80 the second byte can never follow the first, so each of the three bytes gets its
  // own.
  const std::vector<Pair> cases = {
      {"a\x80"
       "b",
       "a\uFFFDb"},
      {"\xc0\x80", "\uFFFD\uFFFD"},            // overlong lead bytes are never valid
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf0\x9f\x98", "\uFFFD"},              // truncated four-byte form
      {"\xf0\x9f\x98"
       "a",
       "\uFFFDa"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"ok \xe2\x82\xac", "ok €"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.out);
    // Decoding leaves valid text unchanged and alters each invalid case here, so comparing input
    // and output gives the expected validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  EXPECT_EQ(first_invalid_utf8("ab\xffz"), 2u);
}

TEST(Utf8, CodePointIteration) {
  std::u32string seen;
  std::vector<std::size_t> offsets;
  const std::string s = "aé\xff😀";
  for (auto it = code_points(s).begin(); it != code_points(s).end(); ++it) {
    seen += *it;
    offsets.push_back(it.offset());
  }
  EXPECT_EQ(seen, U"aé\uFFFD😀");
  // Offsets count bytes of the source, not of the decoded text: "a" takes one, "é" two and the bad
  // byte one, so the emoji starts at 4.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(count_code_points(s), 4u);
  // A surrogate has no UTF-8 form, so the replacement character is written instead.
  EXPECT_EQ(to_utf8(0xD800), "\uFFFD");
}

}  // namespace

namespace {

TEST(PercentEncode, EachSetKeepsItsBytes) {
  struct Case {
    std::string in;
    Keep keep;
    std::string out;
  };
  // Encoding works byte by byte with upper-case hex, so "é" becomes %C3%A9 under either set. The
  // slash shows the difference: page_address keeps it as a separator, unreserved turns it into
  // %2F.
  const std::vector<Case> cases = {
      {"eng", Keep::unreserved, "eng"},
      {"a b", Keep::unreserved, "a%20b"},
      {"A-z.0_9~/?&\xc3\xa9", Keep::unreserved, "A-z.0_9~%2F%3F%26%C3%A9"},
      {"Notes/My Page", Keep::page_address, "Notes/My%20Page"},
      {"a+b#c?d%e&f", Keep::page_address, "a%2Bb%23c%3Fd%25e%26f"},
      {"caf\xc3\xa9 \"x\" <y> `z` 'w'\x01\x7f", Keep::page_address,
       "caf\xc3\xa9%20%22x%22%20%3Cy%3E%20%60z%60%20%27w%27%01%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.in, c.keep), c.out) << c.in;
}

}  // namespace
