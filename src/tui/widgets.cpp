/*
 * Lays out styled text in rows and draws it, along with block frames, into a cell buffer.
 * line_glyphs flattens a line into glyphs that keep their style and span index, and place gives
 * each glyph its row. wrap_rows, wrapped_height and span_rows differ in what they collect from
 * place's callback, so the rows they count match the rows that are drawn. draw_paragraph then
 * skips and draws such rows inside the clipped area.
 */
#include "tui/widgets.hpp"

#include <algorithm>

namespace skav::tui {

Row line_glyphs(const Line& line, std::size_t limit, bool* cut) {
  Row out;
  std::vector<Glyph> scratch;
  std::size_t column = 0;
  if (cut != nullptr) *cut = false;
  for (std::uint32_t i = 0; i < line.size(); ++i) {
    scratch.clear();
    const bool whole = append_glyphs(scratch, line[i].text, column, limit - out.size());
    for (const Glyph& g : scratch) out.push_back({g, line[i].style, i});
    // A limit reached exactly at the end of a span also counts as a cut while spans remain: with
    // limit 5, the spans "hello" and "x" give five glyphs and cut set.
    if (!whole || (out.size() >= limit && i + 1 < line.size())) {
      if (cut != nullptr) *cut = true;
      break;
    }
  }
  return out;
}

namespace {

bool is_blank(const Glyph& g) { return g.len == 1 && g.bytes[0] == ' '; }

// The row of every glyph of `row` once wrapped at `width`; -1 for a blank
// dropped at a break. The one wrapping rule, shared by wrap and its count.
template <class OnGlyph>
std::size_t place(const Row& row, std::uint16_t width, OnGlyph&& on_glyph) {
  std::size_t line = 0, col = 0;
  auto next_row = [&] {
    ++line;
    col = 0;
  };
  std::size_t i = 0;
  while (i < row.size()) {
    if (is_blank(row[i].glyph)) {
      // A blank that still fits keeps its place; the first that does not opens a new row. At width
      // 5, "hello  world" loses both blanks and puts "world" on row 1.
      if (col + 1 > width) {
        // The blanks at a break are dropped, all of them.
        next_row();
        for (; i < row.size() && is_blank(row[i].glyph); ++i) on_glyph(i, -1);
        continue;
      } else {
        on_glyph(i, static_cast<long>(line));
        ++col;
      }
      ++i;
      continue;
    }
    std::size_t j = i, word = 0;
    while (j < row.size() && !is_blank(row[j].glyph)) word += row[j++].glyph.width;
    // A word moves down whole only if a full row can hold it. At width 10 and column 7, a word of
    // 5 starts the next row, while one of 15 stays and is split into 3, 10 and 2.
    if (col + word > width && word <= width && col > 0) next_row();
    for (; i < j; ++i) {
      const std::size_t w = row[i].glyph.width;
      // The test of col lets a glyph wider than the row stand alone in it, instead of leaving an
      // empty row before it.
      if (col + w > width && col > 0) next_row();
      on_glyph(i, static_cast<long>(line));
      col += w;
    }
  }
  return line + 1;
}

}  // namespace

std::vector<Row> wrap(const Line& line, std::uint16_t width, std::size_t max_rows) {
  return wrap_rows(line, width, 0, max_rows);
}

std::vector<Row> wrap_rows(const Line& line, std::uint16_t width, std::size_t first, std::size_t count) {
  const std::size_t max_rows =
      count > static_cast<std::size_t>(-1) - first ? static_cast<std::size_t>(-1) : first + count;
  if (width == 0 || count == 0) return {};
  // The bound leaves room for the product below and for doubling it without overflow; past it the
  // line is read whole. Ten rows of width 80 start with (10 + 2) * 80 + 16 = 976 glyphs.
  const bool bounded = max_rows < static_cast<std::size_t>(-1) / (4 * std::size_t{width}) - 4;
  // A first guess at the glyphs the rows need, doubled until the rows
  // wanted lie two rows before the end of what was read: only the row that
  // holds a word cut by the guess can differ from the whole line's layout.
  std::size_t limit = bounded ? (max_rows + 2) * width + 16 : static_cast<std::size_t>(-1);
  for (;;) {
    bool cut = false;
    const Row all = line_glyphs(line, limit, &cut);
    // Rows before `first` are only counted.
    std::vector<Row> rows(first == 0 ? 1 : 0);
    std::size_t last = 0;
    place(all, width, [&](std::size_t i, long r) {
      if (r < 0) return;
      last = std::max(last, static_cast<std::size_t>(r));
      if (static_cast<std::size_t>(r) < first || static_cast<std::size_t>(r) >= max_rows) return;
      const std::size_t k = static_cast<std::size_t>(r) - first;
      while (rows.size() <= k) rows.emplace_back();
      rows[k].push_back(all[i]);
    });
    if (!cut || last >= max_rows + 1) {
      while (rows.size() > 1 && rows.back().empty() && first + rows.size() - 1 > last) rows.pop_back();
      return rows;
    }
    limit *= 2;
  }
}

std::size_t wrapped_height(const Line& line, std::uint16_t width) {
  if (width == 0) return 0;
  const Row all = line_glyphs(line);
  // The height comes from the last row that holds a glyph, not from place's return value, which
  // also counts a row opened by dropped blanks: "ab " at width 2 has height 1. An empty line has
  // height 1 too.
  long last = 0;
  place(all, width, [&](std::size_t, long r) { last = std::max(last, r); });
  return static_cast<std::size_t>(last) + 1;
}

std::vector<std::size_t> span_rows(const Line& line, std::uint16_t width) {
  std::vector<std::size_t> out(line.size(), 0);
  if (width == 0) return out;
  const Row all = line_glyphs(line);
  std::vector<bool> seen(line.size(), false);
  std::size_t last = 0;
  place(all, width, [&](std::size_t i, long r) {
    // A dropped blank leaves last alone, so a span that begins with one counts as starting on the
    // row before the break. A span without glyphs keeps row 0.
    if (r >= 0) last = static_cast<std::size_t>(r);
    const std::uint32_t span = all[i].span;
    if (!seen[span]) {
      seen[span] = true;
      out[span] = last;
    }
  });
  return out;
}

void draw_row(Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width, const Row& row, const Style& base) {
  // The sum is taken as int because x + width can pass 65535.
  const auto limit = static_cast<std::uint16_t>(std::min<int>(buf.area().right(), int{x} + width));
  std::uint16_t cx = x;
  for (const PlacedGlyph& g : row) {
    if (cx >= limit) break;
    cx = static_cast<std::uint16_t>(cx + buf.put(cx, y, g.glyph, base.patched(g.style), limit));
  }
}

void draw_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines, const ParagraphOptions& options) {
  area = area.intersect(buf.area());
  buf.set_style(area, options.style);
  if (area.empty()) return;
  // The offset counts rows, not lines: with wrapped lines of 2 and 4 rows, an offset of 3 skips
  // the first line and one row of the second.
  std::size_t skip = options.offset;
  std::uint16_t y = area.y;
  for (const Line& line : lines) {
    if (y >= area.bottom()) break;
    if (!options.wrap) {
      if (skip > 0) {
        --skip;
        continue;
      }
      draw_row(buf, area.x, y++, area.width, line_glyphs(line), options.style);
      continue;
    }
    // Only the rows still to skip or to draw are made.
    for (const Row& r : wrap(line, area.width, skip + (area.bottom() - y))) {
      if (skip > 0) {
        --skip;
        continue;
      }
      if (y >= area.bottom()) break;
      draw_row(buf, area.x, y++, area.width, r, options.style);
    }
  }
}

Rect draw_block(Buffer& buf, Rect area, std::string_view title, const Style& border, const Style& title_style) {
  area = area.intersect(buf.area());
  if (area.empty()) return {area.x, area.y, 0, 0};
  const std::uint16_t r = static_cast<std::uint16_t>(area.right() - 1),
                      b = static_cast<std::uint16_t>(area.bottom() - 1);
  for (std::uint16_t x = area.x; x <= r; ++x) {
    buf.set_string(x, area.y, "─", border);
    if (b != area.y) buf.set_string(x, b, "─", border);
  }
  for (std::uint16_t y = area.y; y <= b; ++y) {
    buf.set_string(area.x, y, "│", border);
    if (r != area.x) buf.set_string(r, y, "│", border);
  }
  // The corners come after the edges, which have already filled these cells. In an area of a
  // single cell the last one drawn stays.
  buf.set_string(area.x, area.y, "┌", border);
  buf.set_string(r, area.y, "┐", border);
  buf.set_string(area.x, b, "└", border);
  buf.set_string(r, b, "┘", border);
  if (area.width > 2)
    buf.set_string(static_cast<std::uint16_t>(area.x + 1), area.y, title, border.patched(title_style),
                   static_cast<std::uint16_t>(area.width - 2));
  return area.inner();
}

}  // namespace skav::tui
