// Search snippets as the reader sees the page: one line of Markdown made
// plain text (wikilinks and links by their shown text, images and embeds
// dropped, no code, emphasis, quote, alert, list, heading or table marks,
// no inline HTML tags or comments),
// and the snippet window cut from it. The themes' palettes clean a
// section's lines by the same rules (skavPlainText in search-terms.js), so
// both fronts show one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skav::search_index {

struct PlainLine {
  std::string text;
  // For each byte of `text`, the offset in the line it came from.
  std::vector<std::uint32_t> from;
};

// `line` holds no line feed; blanks are collapsed to one and trimmed.
PlainLine plain_line(std::string_view line);
inline std::string plain_text(std::string_view line) { return plain_line(line).text; }

// The snippet around the match at byte `offset` (length `match_length`) of
// `text`: its line made plain, at most `context` bytes on each side of the
// match, never cut inside a character and, where the window holds a blank,
// not inside a word. Nothing when `context` is 0.
std::optional<std::string> plain_snippet(std::string_view text, std::size_t offset, std::size_t match_length,
                                         std::size_t context);

}  // namespace skav::search_index
