/*
 * Turns text into glyphs, draws them into a grid of cells and produces the escape sequences that
 * bring a terminal from one grid to another. append_glyphs settles how many columns each character
 * takes, put stores one glyph, and diff picks the cells to write. A wide glyph is a cell followed
 * by a continuation cell, and drawing, clearing and output all depend on that pairing. Cells keep
 * their full colours, which are lowered only while a sequence is written.
 */
#include "tui/buffer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::tui {

Rect Rect::intersect(const Rect& o) const {
  const int x1 = std::max(x, o.x), y1 = std::max(y, o.y);
  const int x2 = std::min<int>(right(), o.right()), y2 = std::min<int>(bottom(), o.bottom());
  // Without this test a negative difference would wrap to a huge unsigned width. Rectangles that
  // only touch count as empty too.
  if (x2 <= x1 || y2 <= y1) return {static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), 0, 0};
  return {static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), static_cast<std::uint16_t>(x2 - x1),
          static_cast<std::uint16_t>(y2 - y1)};
}

Rect Rect::inner() const {
  if (width < 2 || height < 2) return {x, y, 0, 0};
  return {static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1), static_cast<std::uint16_t>(width - 2),
          static_cast<std::uint16_t>(height - 2)};
}

namespace {

Glyph ascii(char c) {
  Glyph g;
  g.bytes[0] = c;
  return g;
}

Glyph of_code_point(char32_t c, std::uint8_t width) {
  Glyph g;
  std::string u;
  text::append_utf8(u, c);
  std::memcpy(g.bytes, u.data(), u.size());
  g.len = static_cast<std::uint8_t>(u.size());
  g.width = width;
  return g;
}

char32_t first_code_point(const Glyph& g) { return text::decode_at(g.symbol(), 0).code_point; }

// Joins a character that takes no column of its own to the glyph before it.
bool join(std::vector<Glyph>& out, std::string_view raw) {
  // On false nothing has changed. The byte array holds 16: a three-byte character takes six
  // two-byte marks, 3 + 12 = 15, and refuses a seventh.
  if (out.empty() || out.back().len + raw.size() > sizeof(Glyph::bytes)) return false;
  Glyph& last = out.back();
  std::memcpy(last.bytes + last.len, raw.data(), raw.size());
  last.len = static_cast<std::uint8_t>(last.len + raw.size());
  return true;
}

// Text that is already printable: the stand-ins of for_terminal.
void append_printable(std::vector<Glyph>& out, std::string_view shown, std::size_t& column) {
  for (char32_t c : text::code_points(shown)) {
    const auto w = static_cast<std::uint8_t>(std::clamp<std::size_t>(text::char_width(c), 1, 2));
    out.push_back(of_code_point(c, w));
    column += w;
  }
}

}  // namespace

bool append_glyphs(std::vector<Glyph>& out, std::string_view s, std::size_t& column, std::size_t limit) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (out.size() >= limit) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f) {
      out.push_back(ascii(static_cast<char>(b)));
      ++column;
      ++i;
      continue;
    }
    if (b == '\t') {
      // From column 5 this gives 8 - 5 % 8 = 3 blanks; on a tab stop, such as column 8, it gives a
      // full 8.
      const std::size_t n = kTabStop - column % kTabStop;
      for (std::size_t k = 0; k < n; ++k) out.push_back(ascii(' '));
      column += n;
      ++i;
      continue;
    }
    const text::Decoded d = text::decode_at(s, i);
    const std::string_view raw = s.substr(i, d.length);
    i += d.length;
    if (!d.valid) {
      append_printable(out, "\uFFFD", column);
      continue;
    }
    const char32_t c = d.code_point;
    if (text::is_control(c)) {
      append_printable(out, text::for_terminal(raw), column);
      continue;
    }
    const std::size_t w = text::char_width(c);
    if (w == 0) {
      // The join in the second condition is there for its effect: an extending character is added
      // to the glyph before it whatever the later tests say. Those only pick out U+FE0F behind a
      // one-column emoji.
      const std::string shown = text::for_terminal(raw);
      if (shown != raw) {
        // Bidirectional controls and their kin: shown, never obeyed.
        append_printable(out, shown, column);
      } else if (text::is_grapheme_extend(c) && join(out, raw) && c == 0xFE0F && out.back().width == 1 &&
                 text::is_emoji(first_code_point(out.back()))) {
        // The emoji form of a character ("⚠️") is drawn wide.
        out.back().width = 2;
        ++column;
      }
      // Other invisible characters take no cell.
      continue;
    }
    // A skin tone is part of the emoji before it ("👍🏽").
    if (text::is_emoji_modifier(c) && !out.empty() && text::is_emoji_modifier_base(first_code_point(out.back())) &&
        join(out, raw))
      continue;
    if (text::is_white_space(c)) {
      for (std::size_t k = 0; k < w; ++k) out.push_back(ascii(' '));
      column += w;
    } else if (!text::is_printable(c)) {
      append_printable(out, "\uFFFD", column);
    } else {
      out.push_back(of_code_point(c, static_cast<std::uint8_t>(std::min<std::size_t>(w, 2))));
      column += std::min<std::size_t>(w, 2);
    }
  }
  return true;
}

std::vector<Glyph> glyphs(std::string_view text, std::size_t column) {
  std::vector<Glyph> out;
  out.reserve(text.size());
  append_glyphs(out, text, column);
  return out;
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

std::uint16_t Buffer::put(std::uint16_t x, std::uint16_t y, const Glyph& g, const Style& style, std::uint16_t limit_x) {
  limit_x = std::min(limit_x, area_.right());
  if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= limit_x) return 0;
  Cell& c = at(x, y);
  // A wide character cut at its right half leaves a half behind: blank it.
  if (c.continuation && x > area_.x) at(static_cast<std::uint16_t>(x - 1), y) = Cell{Glyph{}, at(x - 1, y).style};
  // The opposite case: the old glyph here was wide, so its right half is blanked. Both repairs
  // read the old cell and must come before it is overwritten.
  if (c.glyph.width == 2 && x + 1 < area_.right()) at(static_cast<std::uint16_t>(x + 1), y) = Cell{Glyph{}, c.style};
  // With limit_x at 10, a wide glyph at x = 9 has no room for its right half; the blank uses one
  // column, so the caller arrives exactly at the limit.
  if (g.width == 2 && x + 1 >= limit_x) {
    c = Cell{Glyph{}, style};
    return 1;
  }
  c = Cell{g, style, false};
  if (g.width == 2) {
    // The new right half may land on the left half of another wide glyph: with one at columns 4
    // and 5, a wide glyph put at 3 takes 4 and leaves 5 to be blanked.
    Cell& right = at(static_cast<std::uint16_t>(x + 1), y);
    if (right.glyph.width == 2 && x + 2 < area_.right())
      at(static_cast<std::uint16_t>(x + 2), y) = Cell{Glyph{}, right.style};
    right = Cell{Glyph{}, style, true};
  }
  return g.width;
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                                 std::uint16_t max_width) {
  // Added as int: with the default max_width, x = 5 gives 65540, which the right edge cuts down,
  // where 16 bits would wrap to 4.
  const std::uint16_t limit = static_cast<std::uint16_t>(std::min<int>(area_.right(), int{x} + max_width));
  std::uint16_t cx = x;
  // Tab stops are counted from x, since glyphs starts at column 0.
  for (const Glyph& g : glyphs(text)) {
    if (cx >= limit) break;
    cx = static_cast<std::uint16_t>(cx + put(cx, y, g, style, limit));
  }
  return static_cast<std::uint16_t>(cx - x);
}

void Buffer::set_style(Rect r, const Style& style) {
  r = r.intersect(area_);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y)
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y).style = at(x, y).style.patched(style);
}

void Buffer::clear(Rect r) {
  // An empty intersection also has height 0, so the loop does not run and no neighbour outside r
  // is touched.
  r = r.intersect(area_);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    // A wide character cut by the edge of the cleared area loses its other
    // half too: half a character is never left for the terminal to draw.
    if (r.x > area_.x && at(r.x, y).continuation) {
      Cell& head = at(static_cast<std::uint16_t>(r.x - 1), y);
      head = Cell{Glyph{}, head.style};
    }
    if (r.right() < area_.right() && at(r.right(), y).continuation) {
      Cell& tail = at(r.right(), y);
      tail = Cell{Glyph{}, tail.style};
    }
    // The fill comes after the left check because it erases the continuation flag of the cell at
    // r.x.
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y) = Cell{};
  }
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = area_.x; x < area_.right(); ++x) {
    const Cell& c = at(x, y);
    if (!c.continuation) out.append(c.glyph.symbol());
  }
  return out;
}

std::vector<std::string> Buffer::lines() const {
  std::vector<std::string> out;
  for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) out.push_back(row_text(y));
  return out;
}

namespace {

struct Rgb {
  int r, g, b;
};

constexpr Rgb kNamedRgb[16] = {{0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                               {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
                               {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                               {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};

// Indexes 16 to 231 form a 6 by 6 by 6 cube: 208 gives k = 192, steps 5, 2 and 0, and so {255,
// 135, 0}. From 232 on they are greys: 244 gives 8 + 12 * 10 = 128. lower_color returns a default
// colour before calling this.
Rgb to_rgb(const Color& c) {
  if (c.kind == Color::Kind::Rgb) return {c.r, c.g, c.b};
  const int i = c.index;
  if (c.kind == Color::Kind::Named || i < 16) return kNamedRgb[i & 15];
  if (i >= 232) {
    const int v = 8 + (i - 232) * 10;
    return {v, v, v};
  }
  const int k = i - 16;
  auto level = [](int v) { return v == 0 ? 0 : 55 + v * 40; };
  return {level(k / 36), level(k / 6 % 6), level(k % 6)};
}

int nearest_named(Rgb c) {
  int best = 0;
  long best_d = -1;
  for (int i = 0; i < 16; ++i) {
    const long dr = c.r - kNamedRgb[i].r, dg = c.g - kNamedRgb[i].g, db = c.b - kNamedRgb[i].b;
    const long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d) best = i, best_d = d;
  }
  return best;
}

void append_color(std::string& out, const Color& c, bool fg) {
  switch (c.kind) {
    case Color::Kind::Default: return;
    case Color::Kind::Named:
      out += fmt::format(";{}", (c.index < 8 ? (fg ? 30 : 40) : (fg ? 90 : 100)) + (c.index & 7));
      return;
    case Color::Kind::Indexed: out += fmt::format(";{};5;{}", fg ? 38 : 48, c.index); return;
    case Color::Kind::Rgb: out += fmt::format(";{};2;{};{};{}", fg ? 38 : 48, c.r, c.g, c.b); return;
  }
}

}  // namespace

Color lower_color(const Color& c, ColorLevel level) {
  if (level == ColorLevel::None) return {};
  if (c.kind == Color::Kind::Default || c.kind == Color::Kind::Named) return c;
  if (level == ColorLevel::Named) return Color::named(static_cast<std::uint8_t>(nearest_named(to_rgb(c))));
  if (level == ColorLevel::Indexed && c.kind == Color::Kind::Rgb) {
    // The inverse of the cube in to_rgb, cutting halfway between steps: 155 lies midway between
    // 135 and 175 and goes up, (155 - 35) / 40 = 3. {255, 135, 0} gives steps 5, 2 and 0, and
    // index 16 + 180 + 12 = 208.
    auto q = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    return Color::indexed(static_cast<std::uint8_t>(16 + 36 * q(c.r) + 6 * q(c.g) + q(c.b)));
  }
  return c;
}

std::string sgr(const Style& style, ColorLevel level) {
  // The leading 0 resets everything, so the sequence does not depend on the style before it. Bold
  // with named foreground 1 and a default background gives ESC[0;1;31m.
  std::string out = "\x1b[0";
  const std::uint8_t m = style.modifiers();
  if (m & kBold) out += ";1";
  if (m & kDim) out += ";2";
  if (m & kUnderlined) out += ";4";
  if (m & kReversed) out += ";7";
  append_color(out, lower_color(style.fg, level), true);
  append_color(out, lower_color(style.bg, level), false);
  out += 'm';
  return out;
}

namespace {

// One character whose width every terminal gives as counted here.
bool width_is_settled(const Glyph& g) {
  if (g.len == 1) return true;
  const text::Decoded d = text::decode_at(g.symbol(), 0);
  return d.length == g.len && text::width_is_settled(d.code_point);
}

// The most columns a terminal may give a glyph: each of its code points
// its own width, or two for an emoji form.
std::size_t widest_reading(const Glyph& g) {
  std::size_t sum = 0;
  for (char32_t c : text::code_points(g.symbol())) sum += text::char_width(c);
  return std::max<std::size_t>({sum, g.width, 2});
}

}  // namespace

std::string diff(const Buffer& prev, const Buffer& next, ColorLevel level) {
  std::string out;
  const Rect a = next.area();
  const bool whole = prev.area() != a;
  if (whole) out += "\x1b[0m\x1b[2J";
  // Where the terminal's cursor is taken to stand; -1 means unknown and forces a move before the
  // next cell written.
  int cx = -1, cy = -1;
  bool styled = false;
  Style current{};
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    // Cells a glyph drawn wider than counted may have covered are written
    // again, changed or not.
    std::size_t rewrite_until = 0;
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      const Cell& n = next.at(x, y);
      if (n.continuation) continue;
      // whole is tested first because prev may not contain (x, y) when the areas differ.
      if (!whole && x >= rewrite_until && n == prev.at(x, y)) continue;
      if (cx != x || cy != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
      if (!styled || n.style != current) {
        out += sgr(n.style, level);
        current = n.style;
        styled = true;
      }
      cx = x + n.glyph.width;
      cy = y;
      if (!width_is_settled(n.glyph)) {
        // A terminal may draw this one wider or narrower than counted here
        // (emoji forms, skin tones, marks, new characters): its cells are
        // blanked first and the cursor is placed again after it, so that
        // what follows stays in its column and nothing old shows through.
        out.append(n.glyph.width, ' ');
        out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
        cx = -1;
        // For a glyph at x = 10 that may take 4 columns, cells up to column 13 are written again,
        // even where both grids agree.
        rewrite_until = std::max(rewrite_until, x + widest_reading(n.glyph));
      }
      out.append(n.glyph.symbol());
    }
  }
  // Each call assumes nothing about the style in force at its start and leaves the default one
  // behind once it has set any.
  if (styled) out += "\x1b[0m";
  return out;
}

}  // namespace skav::tui
