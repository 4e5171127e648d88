// The rendering side's frontmatter rule: where the block lies, the body
// without it, how many lines it takes, and the page description built
// from it or from the first prose lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace skav::render {

// The frontmatter as a JSON object (empty without one, for a value that is
// not a mapping, and for malformed YAML, which also prints a warning).
json::Value parse_frontmatter(std::string_view text);

// Where the body starts: just after the closing "---" and one line feed
// right after it; 0 without frontmatter.
std::size_t body_offset(std::string_view text);

// The text without its frontmatter block; the whole text when it has none.
std::string strip_frontmatter(std::string_view text);

// The lines the block takes, from its opening "---" through its closing
// one; 0 without frontmatter.
std::size_t frontmatter_line_count(std::string_view text);

// The frontmatter's "description" text, else the first run of prose lines
// cleaned of Markdown markers; cut to 160 characters.
std::string extract_description(const json::Value& frontmatter, std::string_view text);

// Trimmed; longer than 160 characters: cut at the last space of the first
// 160 and ended with "…".
std::string truncate_description(std::string_view text);

}  // namespace skav::render

namespace skav::render::build {

// The build module's name for the same removal.
inline std::string strip_frontmatter(std::string_view text) { return render::strip_frontmatter(text); }

}  // namespace skav::render::build
