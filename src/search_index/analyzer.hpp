// The text analysis of the body field, used both when documents are indexed
// and when query text is turned into terms, so the two always agree.
//
// A word is a maximal run of alphanumeric characters (Unicode Alphabetic or
// numeric); everything else separates words. A run that holds text of a
// script written without spaces (Han, Hiragana, Katakana, Hangul, Thai,
// Lao, Khmer, Myanmar) is cut where it passes to another script, and its
// unspaced parts are split into words by ICU's word-break dictionaries, so
// "設定を変更" gives "設定", "を", "変更". Words of 40 bytes or more are
// dropped but still take up a position, so a phrase never matches across a
// dropped word. The remaining words are lower-cased with the full Unicode
// mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.hpp"

namespace skav::search_index {

// Words of this many bytes or more are not indexed.
inline constexpr std::size_t kMaxWordBytes = 40;

struct Token {
  std::string term;        // lower-cased
  std::uint32_t position;  // 0-based word number in the text
};

// A kept word as it stands in the text, before lower-casing.
struct Word {
  std::string_view raw;
  std::size_t offset = 0;  // byte offset in the text
  std::uint32_t position = 0;
};
void for_each_word(std::string_view text, FunctionRef<void(const Word&)> emit);

// The term of a word: its full Unicode lower-case mapping.
std::string lower_term(std::string_view word);

// Calls `emit` for every kept word of `text`, in text order. Ill-formed
// UTF-8 separates words. The term is one buffer reused from word to word:
// keep it by copying or moving it.
void for_each_token(std::string_view text, FunctionRef<void(std::string&& term, std::uint32_t position)> emit);

// The positions left free before the first word of a new block.
inline constexpr std::uint32_t kBlockGap = 64;

// for_each_token over page prose (Markdown text): a word that opens a new
// block (after a blank line or a heading, or on a line that opens a list
// item, a heading or a table row) stands kBlockGap positions further on,
// so no phrase matches across two blocks. Within a block the positions are
// those of for_each_token.
void for_each_block_token(std::string_view text, FunctionRef<void(std::string&& term, std::uint32_t position)> emit);

}  // namespace skav::search_index
