// Unicode text helpers: case mapping, character properties, normalisation,
// terminal display width, IDNA and safe display of untrusted text.
// Inputs are UTF-8; an input that is not valid UTF-8 is first decoded
// lossily (each ill-formed subpart becomes U+FFFD). Everything here is
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/text/utf8.hpp"

namespace skav::text {

// Full case mappings in the root locale (no Turkish or Lithuanian rules):
// "İ" lowers to "i̇" (i + U+0307), "ß" uppers to "SS", and a capital sigma
// at the end of a word lowers to "ς".
std::string to_lower(std::string_view s);
// The same into `out`, whose room is kept for the next call: ASCII text in
// one pass over it, anything else through to_lower.
void to_lower_into(std::string_view s, std::string& out);

// ASCII letters lower-cased, every other byte kept: for names whose case
// rule is ASCII (slugs, schemes, extensions, header values), not for text.
std::string ascii_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Character properties. `is_numeric` is the general categories Nd, Nl and
// No; `is_alphanumeric` is Alphabetic or numeric.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_white_space(char32_t c);
bool is_alphanumeric(char32_t c);

// `s` without White_Space characters at either end (ill-formed UTF-8 counts
// as text).
std::string_view trim_white_space(std::string_view s);
// `s` without ASCII spaces, tabs, line feeds, carriage returns, form feeds
// and vertical tabs at either end, for machine-written text.
std::string_view trim_ascii_space(std::string_view s);
// General category Cc: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t c);
// The Grapheme_Extend property (combining marks and their kin).
bool is_grapheme_extend(char32_t c);
// False for the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and for Zs other
// than the plain space.
bool is_printable(char32_t c);

// How a character's script separates words. Han, Hiragana, Katakana,
// Hangul, Thai, Lao, Khmer and Myanmar are Unspaced (words are found by
// dictionary, not by spaces); the Common and Inherited scripts (marks, the
// prolonged sound mark, digits) are Neutral and go with the text around
// them; every other script is Spaced.
enum class WordSpacing : std::uint8_t { Spaced, Unspaced, Neutral };
WordSpacing word_spacing(char32_t c);

// The words of `s` by ICU's word-break rules and dictionaries, as byte
// ranges [start, end) in text order. Only segments holding a letter, digit
// or ideograph count; spaces and punctuation between them give no range.
std::vector<std::pair<std::size_t, std::size_t>> dictionary_words(std::string_view s);

// Normalisation forms.
std::string nfc(std::string_view s);
std::string nfkd(std::string_view s);

// Columns a character takes on a terminal: 2 for East Asian Wide and
// Fullwidth, 0 for combining marks (Mn, Me), format characters (Cf, except
// the soft hyphen), control characters and Hangul medial vowels and final
// consonants; 1 otherwise.
std::size_t char_width(char32_t c);
// The sum of the characters' widths.
std::size_t display_width(std::string_view s);

// Emoji properties: Emoji, Emoji_Modifier (the skin tones) and
// Emoji_Modifier_Base.
bool is_emoji(char32_t c);
bool is_emoji_modifier(char32_t c);
bool is_emoji_modifier_base(char32_t c);
// Whether terminals agree on the character's width when it stands alone:
// not an emoji, and old enough (Unicode 8 or before) that the widths of
// Unicode 9 changed nothing of it.
bool width_is_settled(char32_t c);

// UTS 46 ToASCII, non-transitional, with the bidi and joiner checks on and
// neither hyphen placement nor DNS lengths checked (empty labels and a
// trailing dot pass). Fails with "invalid domain name: <s>" and the cause.
Result<std::string> idna_to_ascii(std::string_view s);

// The Default_Ignorable_Code_Point property: characters a renderer shows
// as nothing (U+00AD, U+200B to U+200F, U+2060, U+FEFF, the variation
// selectors, ...).
bool is_default_ignorable(char32_t c);
// The bidirectional embedding, override and isolate controls (U+202A to
// U+202E, U+2066 to U+2069), which can reorder what a reader sees.
bool is_bidi_control(char32_t c);
// U+FDD0 to U+FDEF and the last two code points of every plane (U+FFFE,
// U+FFFF, U+1FFFE, ...): never characters of an interchanged text.
bool is_noncharacter(char32_t c);

// Makes untrusted text safe to show on a terminal or standard error:
// C0 controls become their control pictures (U+2400-U+241F: "\x1b" shows as
// "␛"), DEL becomes "␡", C1 controls and the bidirectional embedding,
// override and isolate controls (which can reorder what the user sees)
// become "\u{hex}" escapes, and ill-formed UTF-8 becomes U+FFFD. With
// `keep_line_breaks`, line feeds and tabs pass unchanged.
std::string for_terminal(std::string_view s, bool keep_line_breaks = false);

// The debug form of a string or character: the text between `quote`s, with
// backslash, the quote, "\0", "\t", "\r", "\n" escaped, and characters that
// are not printable or are grapheme extenders written as "\u{hex}" (lower-
// case hex). With quote '"' a single quote is left alone and vice versa.
std::string escape_debug(std::string_view s, char quote = '"');
std::string escape_debug_char(char32_t c, char quote = '\'');

}  // namespace skav::text
