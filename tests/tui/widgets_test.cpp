/*
 * Checks the text and layout helpers on small sizes worked out by hand. Wrapping is tested through
 * the text of its rows, then by comparing partial layouts with the full one, and last by the span
 * and style each glyph keeps. The drawing tests render into a Buffer and read its lines back, and
 * the layout tests compare rectangles.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/layout.hpp"
#include "tui/widgets.hpp"

namespace skav::tui {
namespace {

std::vector<std::string> rows_of(const std::string& text, std::uint16_t width) {
  std::vector<std::string> out;
  for (const Row& r : wrap(Line{{text, {}}}, width)) {
    std::string s;
    for (const PlacedGlyph& g : r) s.append(g.glyph.symbol());
    out.push_back(s);
  }
  return out;
}

TEST(Wrap, BreaksAtBlanksThenInsideLongWords) {
  struct Case {
    std::string text;
    std::uint16_t width;
    std::vector<std::string> rows;
  };
  // The blank at a break is dropped, but leading blanks stay. At width 6 the tab after "tab" would
  // run to column 8: three of its blanks fit and the rest vanish. A wide character gets a row even
  // at width 1, so wrapping still moves forward.
  const std::vector<Case> cases = {
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 11, {"hello world"}},
      {"a b c d", 3, {"a b", "c d"}},
      {"  indented text", 10, {"  indented", "text"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"日本語", 3, {"日", "本", "語"}},
      {"日本語", 1, {"日", "本", "語"}},
      {"tab\there", 6, {"tab   ", "here"}},
      {"", 5, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_of(c.text, c.width), c.rows) << c.text << " at " << c.width;
    EXPECT_EQ(wrapped_height(Line{{c.text, {}}}, c.width), c.rows.size()) << c.text;
  }
  // Width 0 gives no rows at all, unlike empty text, which gives one empty row.
  EXPECT_TRUE(wrap(Line{{"x", {}}}, 0).empty());
}

TEST(Wrap, TheFirstRowsAloneMatchTheWholeLayout) {
  std::string words;
  // Words of 0 to 12 letters with one or three blanks between them, so that at width 7 some fit
  // and others must be cut.
  for (int i = 0; i < 400; ++i) words += std::string(static_cast<std::size_t>(i % 13), 'w') + (i % 5 ? " " : "   ");
  const std::vector<std::string> texts = {words, std::string(5000, 'z'), "日本語" + words, std::string(300, ' ') + "x"};
  for (const std::string& text : texts) {
    const Line line{{text, {}}};
    for (std::uint16_t width : {1, 7, 40}) {
      const auto all = wrap(line, width);
      for (std::size_t rows : {1, 2, 5, 50}) {
        const auto first = wrap(line, width, rows);
        // A row limit may only shorten the result: with 3 rows in all, a limit of 5 gives 3.
        ASSERT_EQ(first.size(), std::min(rows, all.size()));
        for (std::size_t r = 0; r < first.size(); ++r) ASSERT_EQ(first[r].size(), all[r].size()) << width << " " << r;
        const auto window = wrap_rows(line, width, rows, 3);
        // Skips `rows` rows and takes up to 3. Of 4 rows, skipping 2 leaves 2. The comparison
        // before the subtraction keeps the unsigned difference from wrapping round when fewer rows
        // exist than are skipped.
        ASSERT_EQ(window.size(), std::min<std::size_t>(3, all.size() > rows ? all.size() - rows : 0));
        for (std::size_t r = 0; r < window.size(); ++r) ASSERT_EQ(window[r].size(), all[rows + r].size());
      }
    }
  }
}

TEST(Wrap, KeepsTheSpanOfEveryGlyph) {
  const Line line{{"see ", {}}, {"[[Alpha]]", {}}, {"[1]", Style{}.with(kBold)}};
  // The spans join into one word too long for a row: it is cut.
  const auto rows = wrap(line, 8);
  ASSERT_EQ(rows.size(), 2u);
  // "see " fills columns 0 to 3, so index 4 is the first bracket of span 1. The 4 + 9 + 3 = 16
  // characters fill exactly two rows of 8.
  EXPECT_EQ(rows[0][4].span, 1u);
  EXPECT_EQ(rows[1].back().span, 2u);
  EXPECT_EQ(rows[1].back().style.modifiers(), kBold);
}

TEST(Paragraph, DrawsWrappedRowsFromAnOffsetAndFillsTheStyle) {
  Buffer b(Rect{0, 0, 6, 3});
  draw_paragraph(b, Rect{0, 0, 6, 3}, {Line{{"one two three", {}}}, Line{{"four", {}}}},
                 {.wrap = true, .offset = 1, .style = Style{}.with(kReversed)});
  // "one two" needs 7 columns, so "one" is a row of its own, and offset 1 skips it. The offset
  // counts wrapped rows, not lines.
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"two   ", "three ", "four  "}));
  // This cell lies past the end of "four", so the style covers the whole area and not just the
  // text.
  EXPECT_EQ(b.at(5, 2).style.modifiers(), kReversed);
}

TEST(Block, BordersWithTitleAndTinySizes) {
  Buffer b(Rect{0, 0, 8, 3});
  const Rect inner = draw_block(b, Rect{0, 0, 8, 3}, " Title too long ");
  // Between the corners there are 6 columns, which hold " Title" and cut the rest.
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"┌ Title┐", "│      │", "└──────┘"}));
  EXPECT_EQ(inner, (Rect{1, 1, 6, 1}));
  Buffer tiny(Rect{0, 0, 1, 1});
  EXPECT_TRUE(draw_block(tiny, Rect{0, 0, 1, 1}, "x").empty());
  EXPECT_TRUE(draw_block(tiny, Rect{0, 0, 0, 0}, "x").empty());
}

TEST(Layout, PercentLengthAndFillShareTheSpace) {
  auto widths = [](Rect area, std::vector<Constraint> cs) {
    std::vector<int> out;
    for (const Rect& r : split(area, Direction::Horizontal, cs)) out.push_back(r.width);
    return out;
  };
  const std::vector<Constraint> panes = {Constraint::percentage(58), Constraint::length(3), Constraint::fill()};
  // 58% of 200 is 116, the fixed part takes 3 and the fill gets the remaining 81. At 60 the share
  // of 34.8 is rounded down to 34.
  EXPECT_EQ(widths({0, 0, 200, 1}, panes), (std::vector<int>{116, 3, 81}));
  EXPECT_EQ(widths({0, 0, 60, 1}, panes), (std::vector<int>{34, 3, 23}));
  // With 2 columns the percentage takes 1, the length gets the one left instead of 3, and the fill
  // nothing.
  EXPECT_EQ(widths({0, 0, 2, 1}, panes), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(widths({0, 0, 0, 1}, panes), (std::vector<int>{0, 0, 0}));
  const auto rows = split(Rect{0, 0, 10, 1}, Direction::Vertical, {Constraint::fill(), Constraint::length(1)});
  // The fill comes first in the list, yet it yields the single row to the fixed length.
  EXPECT_EQ(rows[0].height, 0);
  EXPECT_EQ(rows[1], (Rect{0, 0, 10, 1}));
  // 70% of 100 is 70, leaving 15 on either side; 80% of 50 is 40, leaving 5 above and below.
  EXPECT_EQ(centered_rect(70, 80, Rect{0, 0, 100, 50}), (Rect{15, 5, 70, 40}));
}

}  // namespace
}  // namespace skav::tui
