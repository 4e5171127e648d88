// A page's text as it is published: without the author's "%%" comments.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skav::render {

// Lines left out before the lines of a text: (first line, 1-based, that
// follows them; how many were left out up to there), ascending.
using LineShifts = std::vector<std::pair<std::size_t, std::size_t>>;

// How many lines of the original text come before line `line` of the
// published one, beyond `line - 1`.
std::size_t lines_left_out(const LineShifts& shifts, std::size_t line);

struct PublishedText {
  std::string text;
  LineShifts shifts;
};

// `text` without its comments (scanner::comment_ranges): one that fills
// its lines is left out with them, one within a line is cut from it;
// nothing when the text has none.
std::optional<PublishedText> without_comments(std::string_view text);
// The same from the text's comments (scanner::comment_ranges) the caller has.
std::optional<PublishedText> without_comments(std::string_view text,
                                              std::span<const std::pair<std::size_t, std::size_t>> comments);

}  // namespace skav::render
