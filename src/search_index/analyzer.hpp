// The text analysis of the body field, used both when documents are indexed
// and when query text is turned into terms, so the two always agree.
//
// A word is a maximal run of alphanumeric characters (Unicode Alphabetic or
// numeric); everything else separates words. Words of 40 bytes or more are
// dropped but still take up a position, so a phrase never matches across a
// dropped word. The remaining words are lower-cased with the full Unicode
// mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace skav::search_index {

// Words of this many bytes or more are not indexed.
inline constexpr std::size_t kMaxWordBytes = 40;

struct Token {
  std::string term;        // lower-cased
  std::uint32_t position;  // 0-based word number in the text
};

// Calls `emit` for every kept word of `text`, in text order. Ill-formed
// UTF-8 separates words.
void for_each_token(std::string_view text, const std::function<void(std::string&& term, std::uint32_t position)>& emit);

std::vector<Token> analyze(std::string_view text);

}  // namespace skav::search_index
