// The author's comments of a page: "%%" to the next "%%" in prose, on one
// line or over several. They stay in the file and are never published: not
// in the rendered page, its excerpts or the search indexes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/page.hpp"

namespace skav::scanner {

// The comments, each from its opening "%%" to just after its closing one,
// in order. A "%%" in code, the metadata block or an HTML comment is text,
// as is an opening one that is never closed.
std::vector<ByteRange> comment_ranges(std::string_view text);

// `text` with each comment's characters but its line feeds made blanks,
// for a reader that keeps to the text's lines; nothing when it has none.
std::optional<std::string> blank_comments(std::string_view text);

// The prose ranges (prose_ranges) without the comments.
std::vector<ByteRange> published_prose_ranges(std::string_view text);
// The same from the prose ranges of `text` the caller has.
std::vector<ByteRange> published_prose_ranges(std::string_view text, std::vector<ByteRange> prose);

}  // namespace skav::scanner
