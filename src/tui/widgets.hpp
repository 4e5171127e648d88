// Styled text and the widgets drawn from it: wrapped or cut paragraphs,
// bordered blocks with a title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer.hpp"

namespace skav::tui {

struct Span {
  std::string text;
  Style style{};
  friend bool operator==(const Span&, const Span&) = default;
};
using Line = std::vector<Span>;

// One glyph of a laid-out line, with the span it came from.
struct PlacedGlyph {
  Glyph glyph;
  Style style;
  std::uint32_t span = 0;
};
using Row = std::vector<PlacedGlyph>;

// The glyphs of a line in order (tabs counted from the line's start), at
// most `limit` of them; `cut` tells whether the limit cut the line short.
Row line_glyphs(const Line& line, std::size_t limit = static_cast<std::size_t>(-1), bool* cut = nullptr);

// A line cut into display rows of at most `width` columns, breaking at
// blanks where it can and inside a word longer than a row. Leading blanks
// are kept; the blanks that fall at a break are dropped. An empty line is one
// empty row; width 0 gives no rows. With `max_rows`, only the first rows
// are laid out, and only as much of the line as they need is read, so a
// huge line costs what is shown of it.
std::vector<Row> wrap(const Line& line, std::uint16_t width, std::size_t max_rows = static_cast<std::size_t>(-1));
// Rows first to first + count - 1 of the same layout (fewer at the end).
std::vector<Row> wrap_rows(const Line& line, std::uint16_t width, std::size_t first, std::size_t count);
// How many rows wrap would give, without building them.
std::size_t wrapped_height(const Line& line, std::uint16_t width);
// The row of the first glyph of every span once wrapped (the row before it
// for a span without glyphs).
std::vector<std::size_t> span_rows(const Line& line, std::uint16_t width);

// Draws one row from (x, y), cut at `width` columns; the row's styles are
// patched over `base`.
void draw_row(Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width, const Row& row,
              const Style& base = {});

struct ParagraphOptions {
  bool wrap = false;
  std::size_t offset = 0;  // display rows skipped at the top
  Style style{};           // laid over the whole area first
};
// Draws lines into `area`: each line one row (cut), or wrapped.
void draw_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines, const ParagraphOptions& options = {});

// Draws a box border round `area` with the title on its top edge (after
// the corner) and returns the inside.
Rect draw_block(Buffer& buf, Rect area, std::string_view title, const Style& border = {},
                const Style& title_style = {});

}  // namespace skav::tui
