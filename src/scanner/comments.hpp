// The author's comments of a page: "%%" to the next "%%" in prose, on one
// line or over several. They stay in the file and are never published: not
// in the rendered page, its excerpts or the search indexes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/page.hpp"

namespace skav::scanner {

// The comments, each from its opening "%%" to just after its closing one,
// in order. A "%%" in code, the metadata block or an HTML comment is text,
// as is an opening one that is never closed.
std::vector<ByteRange> comment_ranges(std::string_view text);
// Where each "%%" of `text` starts, in order: the places a comment may open
// or close.
std::vector<std::size_t> comment_marks(std::string_view text);
// The comments from the text's marks and its prose ranges around them
// (prose_ranges_at of the text at the marks, or at more places), for a
// caller that reads the prose for other places too.
std::vector<ByteRange> comment_ranges(std::span<const std::size_t> marks, std::span<const ByteRange> prose);

// `text` with each comment's characters but its line feeds made blanks,
// for a reader that keeps to the text's lines; nothing when it has none.
std::optional<std::string> blank_comments(std::string_view text);

// The prose ranges (prose_ranges) without the comments.
std::vector<ByteRange> published_prose_ranges(std::string_view text);
// The same from the prose ranges of `text` the caller has.
std::vector<ByteRange> published_prose_ranges(std::string_view text, std::vector<ByteRange> prose);

}  // namespace skav::scanner
