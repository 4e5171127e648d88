// A grid of terminal cells and the smallest ANSI output that turns one
// grid into another.
//
// Text reaches a cell only through `glyphs`, which makes it printable: tabs
// become blanks up to the next tab stop, control characters, escape
// sequences, OSC strings and BEL become visible stand-ins, ill-formed UTF-8
// becomes U+FFFD, and combining marks join the character before them. So
// no text drawn here, whatever a page holds, can steer the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"

namespace skav::tui {

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
  constexpr std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  constexpr std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  constexpr bool empty() const { return width == 0 || height == 0; }
  // The part of this rectangle inside `o`.
  Rect intersect(const Rect& o) const;
  // The rectangle shrunk by one cell on every side (a border's inside).
  Rect inner() const;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr std::size_t kTabStop = 8;

// One character as the terminal shows it: its UTF-8 bytes (a base
// character and the marks joined to it) and the columns it takes (1 or 2).
struct Glyph {
  char bytes[16] = {' '};
  std::uint8_t len = 1;
  std::uint8_t width = 1;

  std::string_view symbol() const { return {bytes, len}; }
};

// The glyphs of `text` placed from column `column` on (the column counts
// for tab stops and is advanced past the text), until `out` holds `limit`.
// Returns false when the limit cut the text short.
bool append_glyphs(std::vector<Glyph>& out, std::string_view text, std::size_t& column,
                   std::size_t limit = static_cast<std::size_t>(-1));
std::vector<Glyph> glyphs(std::string_view text, std::size_t column = 0);

struct Cell {
  Glyph glyph{};
  Style style{};
  // The right half of a wide character: covered by the cell on its left,
  // never written itself.
  bool continuation = false;

  friend bool operator==(const Cell& a, const Cell& b) {
    return a.continuation == b.continuation && a.style == b.style && a.glyph.len == b.glyph.len &&
           std::memcmp(a.glyph.bytes, b.glyph.bytes, a.glyph.len) == 0;
  }
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // Every cell blank in the default style; a new area when given.
  void reset();
  void resize(Rect area);

  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
  Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }

  // Puts one glyph at (x, y); a wide glyph that would cross `limit_x` (or
  // the buffer's edge) becomes a blank. Returns the columns used.
  std::uint16_t put(std::uint16_t x, std::uint16_t y, const Glyph& g, const Style& style, std::uint16_t limit_x);
  // Writes `text` from (x, y), at most `max_width` columns and never past
  // the buffer's right edge. Returns the columns used.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                           std::uint16_t max_width = 0xFFFF);
  // Patches the style of every cell of `r`.
  void set_style(Rect r, const Style& style);
  // Blanks every cell of `r`.
  void clear(Rect r);

  // The text of row y (each cell's symbol; continuations add nothing), for
  // tests and for screen captures.
  std::string row_text(std::uint16_t y) const;
  std::vector<std::string> lines() const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return std::size_t(y - area_.y) * area_.width + (x - area_.x);
  }
  Rect area_{};
  std::vector<Cell> cells_;
};

// The ANSI text that turns a screen showing `prev` into one showing `next`:
// cursor moves only where cells are skipped, one SGR change only where the
// style changes, nothing for unchanged cells. When the two differ in size
// the screen is cleared and `next` written whole. Colours are lowered to
// what `level` shows; at ColorLevel::None no colour is written at all.
std::string diff(const Buffer& prev, const Buffer& next, ColorLevel level);

// The SGR sequence selecting `style` from the default one.
std::string sgr(const Style& style, ColorLevel level);
// A colour as the nearest one of a lower level.
Color lower_color(const Color& c, ColorLevel level);

}  // namespace skav::tui
