/*
 * Answers questions about UTF-8 text and maps it from one form to another, mostly by asking ICU.
 * String mappings go through map_utf8, which repairs ill-formed bytes, hands ICU a sink over a
 * std::string and falls back to its input on failure. Per-character questions query ICU's property
 * tables or compare plain ranges. ASCII is settled without ICU where that is cheap, as in
 * to_lower_into and char_width. Costly ICU objects are kept: one IDNA instance for the process,
 * one word iterator for each thread.
 */
#include "base/text/text.hpp"
#include "base/text/shown.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/idna.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
#include <unicode/utypes.h>
#include "base/ascii.hpp"

namespace skav::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

namespace {

// ICU's UTF-8 entry points expect well-formed input.
std::string valid(std::string_view s) { return decode_lossy(s); }

template <class F>
std::string map_utf8(std::string_view s, F&& f) {
  // ICU lengths are 32-bit; nothing that large is mapped.
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(s);
  // Declared out here because `s` is pointed at it below and must stay readable until `f` has run
  // and the fallback has copied it.
  std::string repaired;
  if (!is_valid_utf8(s)) {
    repaired = decode_lossy(s);
    s = repaired;
  }
  std::string out;
  // Only a first guess: the sink appends, so the string grows when the result is longer, as when
  // NFKD turns the 2 bytes of "é" into "e" and U+0301, 3 bytes.
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  f(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, err);
  // Failure is only possible on allocation failure; fall back to the input.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

}  // namespace

namespace {

// Kept apart from to_lower, which itself goes through to_lower_into: calling to_lower from there
// would recurse without end on the first non-ASCII byte.
std::string icu_lower(std::string_view s) {
  return map_utf8(s, [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& err) {
    icu::CaseMap::utf8ToLower("", 0, in, sink, nullptr, err);
  });
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  to_lower_into(s, out);
  return out;
}

// `s` must not view `out`: the resize can move or cut those bytes before they are read.
void to_lower_into(std::string_view s, std::string& out) {
  // ASCII lower-cases to ASCII, A to Z alone changing: page names and most
  // words are, and ICU costs far more than the loop.
  out.resize(s.size());
  char* to = out.data();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The letters lowered so far are dropped and the whole string is mapped again, since ICU
      // needs the text around a character: a final sigma depends on the letters before it.
      out = icu_lower(s);
      return;
    }
    to[i] = ascii_lower_char(static_cast<char>(c));
  }
}

std::string to_upper(std::string_view s) {
  return map_utf8(s, [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& err) {
    icu::CaseMap::utf8ToUpper("", 0, in, sink, nullptr, err);
  });
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

namespace {

// The length of the White_Space character at `pos`, or 0.
std::size_t space_at(std::string_view s, std::size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  Decoded d = decode_at(s, pos);
  return d.valid && is_white_space(d.code_point) ? d.length : 0;
}

// The length of a White_Space character ending just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes to the likely lead byte: for U+3000 (E3 80
  // 80) with `end` 3, `start` goes 2, 1, 0 and the length found is 3.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(s[start])) --start;
  std::size_t n = space_at(s, start);
  // The character has to end exactly at `end`. In E2 80 82 80 the walk reaches U+2002, 3 bytes
  // long, but `end` is 4, so the stray 80 counts as text and the answer is 0.
  return start + n == end ? n : (space_at(s, end - 1) == 1 ? 1 : 0);
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_before(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Compares bytes without decoding: every byte of a multi-byte character is 0x80 or above and
// cannot match, so U+00A0 or U+3000 at an end stays.
std::string_view trim_ascii_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_grapheme_extend(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND); }

bool is_printable(char32_t c) {
  // Tested first because the plain space is itself a U_SPACE_SEPARATOR, which the switch refuses.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

std::string nfc(std::string_view s) {
  return map_utf8(s, [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& err) {
    // The instance is ICU's own shared object and must not be deleted; when it cannot be had,
    // `err` makes map_utf8 return its input.
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
    if (U_SUCCESS(err)) n->normalizeUTF8(0, in, sink, nullptr, err);
  });
}

std::string nfkd(std::string_view s) {
  return map_utf8(s, [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& err) {
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(err);
    if (U_SUCCESS(err)) n->normalizeUTF8(0, in, sink, nullptr, err);
  });
}

std::size_t char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (is_control(c)) return 0;
  // Has to come before the category test, where these count as letters and would get 1. With it
  // U+1112 U+1161 U+11AB takes 2 + 0 + 0 columns, as many as the composed syllable.
  if (c >= 0x1160 && c <= 0x11FF) return 0;  // Hangul medial vowels, final consonants
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK: return 0;
    case U_FORMAT_CHAR: return c == 0x00AD ? 1 : 0;
    default: break;
  }
  const int eaw = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

bool is_emoji(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI); }
bool is_emoji_modifier(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER); }
bool is_emoji_modifier_base(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER_BASE);
}

bool width_is_settled(char32_t c) {
  // ASCII comes before the emoji test because the digits, "#" and "*" carry the Emoji property.
  if (c >= 0x20 && c < 0x7F) return true;
  if (is_emoji(c)) return false;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  // A major version of 0 marks an unassigned code point, whose width may still change.
  return age[0] != 0 && age[0] <= 8;
}

std::size_t display_width(std::string_view s) {
  std::size_t w = 0;
  for (char32_t c : code_points(s)) w += char_width(c);
  return w;
}

Result<std::string> idna_to_ascii(std::string_view s) {
  // Built on the first call and kept for the life of the process; a failed build is kept too, as
  // null, and each later call then returns the error below.
  static const icu::IDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    icu::IDNA* p =
        icu::IDNA::createUTS46Instance(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  const std::string outer = fmt::format("invalid domain name: {}", for_terminal(s));
  if (!idna) return fail(Error("the IDNA mapping is unavailable").context(outer));
  if (s.size() > 65536) return fail(Error("the name is too long").context(outer));
  const std::string in = valid(s);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  // Two channels report trouble: `err` says the call itself failed, `info` collects what is wrong
  // with the name.
  icu::IDNAInfo info;
  UErrorCode err = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(in.data(), static_cast<int32_t>(in.size())), sink, info, err);
  if (U_FAILURE(err)) return fail(Error(u_errorName(err)).context(outer));
  // Hyphen placement and DNS lengths are not checked.
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                               UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  const uint32_t errors = info.getErrors() & ~ignored;
  if (errors == 0) return out;
  struct Named {
    uint32_t bit;
    const char* text;
  };
  static constexpr Named names[] = {
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label starts with a combining mark"},
      {UIDNA_ERROR_DISALLOWED, "disallowed character"},
      {UIDNA_ERROR_PUNYCODE, "invalid punycode label"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "a label contains a dot"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "invalid ACE label"},
      {UIDNA_ERROR_BIDI, "bidirectional rule violated"},
      {UIDNA_ERROR_CONTEXTJ, "joiner rule violated"},
  };
  std::string why;
  // One name can break several rules, so the causes are joined with commas; a bit with no entry in
  // the table appears as hex only when nothing else was named.
  for (const Named& n : names) {
    if (errors & n.bit) {
      if (!why.empty()) why += ", ";
      why += n.text;
    }
  }
  if (why.empty()) why = fmt::format("IDNA error flags {:#x}", errors);
  return fail(Error(why).context(outer));
}

bool is_default_ignorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// The mask drops the plane and the lowest bit, so U+1FFFE and U+1FFFF both come out as 0xFFFE.
bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

std::string shown(std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
  if (plain) return std::string(s);
  return for_terminal(s);
}

std::string for_terminal(std::string_view s, bool keep_line_breaks) {
  std::string out;
  out.reserve(s.size());
  for (auto it = code_points(s).begin(), end = code_points(s).end(); it != end; ++it) {
    const char32_t c = *it;
    // Control pictures lie in the same order as the controls, so ESC, 0x1B, becomes 0x2400 + 0x1B
    // = U+241B.
    if (c < 0x20) {
      if (keep_line_breaks && (c == '\n' || c == '\t')) out += static_cast<char>(c);
      else append_utf8(out, 0x2400 + c);
    } else if (c == 0x7F) {
      append_utf8(out, 0x2421);
    } else if ((c >= 0x80 && c <= 0x9F) || is_bidi_control(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else if (!it.valid()) {
      // A lone byte such as 9B arrives here, since it decodes to U+FFFD and not to the C1 control
      // U+009B, which is the two bytes C2 9B.
      append_utf8(out, kReplacement);
    } else {
      out.append(s.substr(it.offset(), it.length()));
    }
  }
  return out;
}

namespace {
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (is_grapheme_extend(c) || !is_printable(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    return;
  }
  append_utf8(out, c);
}
}  // namespace

std::string escape_debug(std::string_view s, char quote) {
  std::string out(1, quote);
  for (char32_t c : code_points(s)) append_escaped(out, c, quote);
  out += quote;
  return out;
}

std::string escape_debug_char(char32_t c, char quote) {
  std::string out(1, quote);
  append_escaped(out, c, quote);
  out += quote;
  return out;
}

WordSpacing word_spacing(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(c), &err)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR: return WordSpacing::Unspaced;
    case USCRIPT_COMMON:
    case USCRIPT_INHERITED: return WordSpacing::Neutral;
    default: return WordSpacing::Spaced;
  }
}

namespace {

// One word-break iterator per thread: building one loads the rules and
// dictionaries, and an iterator is not safe to share.
icu::BreakIterator* word_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
    if (U_FAILURE(err)) made.reset();
    return made;
  }();
  return it.get();
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> dictionary_words(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (s.empty()) return out;
  icu::BreakIterator* it = word_iterator();
  // Without ICU's data (or for input it cannot take) the text is one word.
  if (it == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX) || !is_valid_utf8(s)) {
    out.emplace_back(0, s.size());
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  // A UText over UTF-8 makes the iterator's offsets byte offsets.
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &err);
  if (U_FAILURE(err)) {
    out.emplace_back(0, s.size());
    return out;
  }
  it->setText(ut, err);
  if (U_SUCCESS(err)) {
    // Each pass takes the segment between two neighbouring boundaries. "ab, cd" has boundaries 0,
    // 2, 3, 4 and 6; the comma and the space are skipped, leaving (0, 2) and (4, 6).
    std::int32_t start = it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      // The rule status belongs to the segment ending at `end`; `continue` still runs the loop's
      // step, so `start` moves past the skipped text.
      if (it->getRuleStatus() == UBRK_WORD_NONE) continue;
      out.emplace_back(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
    }
  } else {
    out.emplace_back(0, s.size());
  }
  // The iterator keeps a shallow copy of `ut`, pointing at `s`; it is not
  // read again before the next call gives it new text.
  utext_close(ut);
  return out;
}

}  // namespace skav::text
