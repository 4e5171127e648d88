/*
 * Checks the path from raw text to glyphs, from glyphs to buffer cells, and from two buffers to
 * the escape sequences that turn one screen into the other. Small buffers are filled with strings,
 * cut or overwritten, and read back as rows. The diff tests compare exact bytes or replay them
 * through ScreenModel, where order matters: a diff from an empty buffer draws the first screen,
 * then a second diff is applied to that same model. The last test covers how much colour the
 * environment allows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/color.hpp"
#include "tui/screen_model.hpp"

namespace skav::tui {
namespace {

// Columns the text takes once made printable, from `column` on.
std::size_t width_of(std::string_view text, std::size_t column = 0) {
  // append_glyphs moves `column` forward, so the start is kept to subtract from it. The start also
  // sets how wide a tab is: "\tx" from column 3 goes to 8 and then 9, a width of 6.
  const std::size_t start = column;
  std::vector<Glyph> out;
  append_glyphs(out, text, column);
  return column - start;
}

std::string shown(std::string_view s, std::size_t column = 0) {
  std::string out;
  for (const Glyph& g : glyphs(s, column)) out.append(g.symbol());
  return out;
}

TEST(Glyphs, HostileAndUnusualTextBecomesPrintable) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The ill-formed case is split into two literals because a hex escape takes every hex digit
  // after it: "\xfeb" would be one escape. Its two bad bytes give two replacement characters, not
  // one.
  const std::vector<Case> cases = {
      {"tab to the next stop", "a\tb", "a       b"},
      {"tab counts the column before it", "abcdefgh\tx", "abcdefgh        x"},
      {"CSI colour", "\x1b[31mred", "␛[31mred"},
      {"OSC title with BEL", "\x1b]0;owned\x07", "␛]0;owned␇"},
      {"carriage return and DEL", "a\rb\x7f", "a␍b␡"},
      {"C1 CSI", "x\xc2\x9by", "x\\u{9b}y"},
      {"ill-formed UTF-8",
       "a\xff\xfe"
       "b",
       "a��b"},
      {"right-to-left override", "ab\u202Ecd", "ab\\u{202e}cd"},
      {"combining mark joins its base", "e\u0301", "e\u0301"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.in), c.out) << c.name;
  // Checks the glyphs themselves for control bytes, apart from the expected strings. The cast
  // matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count as below
  // 0x20.
  for (const Case& c : cases)
    for (const Glyph& g : glyphs(c.in))
      for (char b : g.symbol()) EXPECT_FALSE(static_cast<unsigned char>(b) < 0x20 || b == 0x7f) << c.name;
}

TEST(Glyphs, WideCharactersTakeTwoColumnsAndMarksNone) {
  // Four glyphs, as the accent joins its e: 2 + 2 + 1 + 1 makes the 6 columns expected below.
  const auto g = glyphs("日本e\u0301x");
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].width, 2);
  EXPECT_EQ(g[1].width, 2);
  EXPECT_EQ(g[2].width, 1);
  EXPECT_EQ(width_of("日本e\u0301x"), 6u);
  EXPECT_EQ(width_of("\tx", 3), 6u);
}

TEST(Glyphs, EmojiFormsAndSkinTonesAreOneWideCharacter) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t glyphs;
    std::size_t width;
  };
  // U+26A0 takes one column alone and two with U+FE0F, so "a", sign, "b" is 3 or 4 wide. The
  // selector does not widen a plain letter. A skin tone adds no width after its emoji but takes
  // two columns by itself.
  const std::vector<Case> cases = {
      {"emoji form of a text character", "a\u26A0\uFE0Fb", 3, 4},
      {"text character alone", "a\u26A0b", 3, 3},
      {"skin tone joins its emoji", "\U0001F44D\U0001F3FD!", 2, 3},
      {"skin tone alone", "\U0001F3FD", 1, 2},
      {"variation selector after a letter", "x\uFE0F", 1, 1},
      {"family joined by ZWJ: the joiner takes no cell", "\U0001F468\u200D\U0001F469", 2, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glyphs(c.in).size(), c.glyphs) << c.name;
    EXPECT_EQ(width_of(c.in), c.width) << c.name;
  }
}

TEST(Buffer, WideCharacterThatDoesNotFitBecomesABlank) {
  Buffer b(Rect{0, 0, 3, 1});
  // 日 would need columns 2 and 3, and the row ends at 2. The result 3 counts the blank put there
  // instead.
  EXPECT_EQ(b.set_string(0, 0, "ab日", {}), 3);
  EXPECT_EQ(b.row_text(0), "ab ");
  b.set_string(0, 0, "日x", {});
  EXPECT_EQ(b.row_text(0), "日x");
  EXPECT_TRUE(b.at(1, 0).continuation);
  // Overwriting the right half of a wide character blanks its left half.
  b.set_string(1, 0, "z", {});
  // The z lands on column 1, the right half of 日, so column 0 turns blank while x in column 2
  // stays.
  EXPECT_EQ(b.row_text(0), " zx");
}

// Every wide character keeps both halves: a head followed by its
// continuation, and no continuation without its head.
bool wide_characters_whole(const Buffer& b) {
  const Rect a = b.area();
  for (std::uint16_t y = a.y; y < a.bottom(); ++y)
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      const Cell& c = b.at(x, y);
      const bool head = !c.continuation && c.glyph.width == 2;
      // The edge test comes first, so a head in the last column fails without a read past the row.
      // The next line guards the first column the same way.
      if (head && (x + 1 >= a.right() || !b.at(x + 1, y).continuation)) return false;
      if (c.continuation && (x == a.x || b.at(x - 1, y).glyph.width != 2)) return false;
    }
  return true;
}

// 日 covers columns 0-1, 本 2-3, 語 4-5 and x 6. Clearing columns 1 and 2 therefore also blanks 0 and
// 3, which gives the four blanks of the first case.
TEST(Buffer, ClearingAcrossAWideCharacterBlanksBothHalves) {
  struct Case {
    Rect cleared;
    const char* row;
  };
  // "日本語x" over columns 0..6; overlays cut it at every kind of edge.
  const Case cases[] = {
      {{1, 0, 2, 1}, "    語x"},  // starts on 日's right half, ends on 本's head
      {{2, 0, 3, 1}, "日    x"},  // ends on 語's head
      {{3, 0, 1, 1}, "日  語x"},  // only 本's right half
      {{0, 0, 7, 1}, "       "},
  };
  for (const Case& c : cases) {
    Buffer b(Rect{0, 0, 7, 1});
    b.set_string(0, 0, "日本語x", {});
    b.clear(c.cleared);
    EXPECT_TRUE(wide_characters_whole(b)) << c.row;
    EXPECT_EQ(b.row_text(0), c.row);
  }
}

TEST(Buffer, TextIsCutAtTheWidthAndTheEdge) {
  Buffer b(Rect{0, 0, 5, 2});
  // Two limits cut the same word to "he": the right edge, as columns 3 and 4 are the last two, and
  // on the next line the width argument 2.
  b.set_string(3, 0, "hello", {});
  b.set_string(0, 1, "hello", {}, 2);
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"   he", "he   "}));
  b.set_string(0, 9, "outside", {});  // a row past the bottom: nothing
}

TEST(Diff, UnchangedScreensWriteNothingAndOneCellWritesOneCell) {
  Buffer a(Rect{0, 0, 10, 3}), b(Rect{0, 0, 10, 3});
  a.set_string(0, 1, "same text", {});
  b.set_string(0, 1, "same text", {});
  EXPECT_EQ(diff(a, b, ColorLevel::True), "");
  b.set_string(5, 1, "T", {});
  // Cursor positions count from 1 with the row first, so cell (5, 1) is addressed as 2;6. The
  // style is reset before the text and again after it.
  EXPECT_EQ(diff(a, b, ColorLevel::True), "\x1b[2;6H\x1b[0mT\x1b[0m");
}

TEST(Diff, AppliedOutputReproducesTheNextScreen) {
  Buffer prev(Rect{0, 0, 12, 4}), next(Rect{0, 0, 12, 4});
  prev.set_string(0, 0, "日本語 text", {});
  prev.set_string(0, 2, "gone soon", {});
  next.set_string(0, 0, "ab本語 teXt", Style{}.with(kBold));
  // Once its two control characters are made visible the title takes 10 columns, which from column
  // 2 exactly fills the row of 12.
  next.set_string(2, 1, "\x1b]2;title\x07", Style{}.with_fg(colors::kRed));
  next.set_string(0, 3, "e\u0301 ok", {});
  testing::ScreenModel screen(12, 4);
  // An empty buffer differs in size from `prev`, so this diff draws everything. It has to succeed
  // first, as the next one writes only what changed.
  ASSERT_TRUE(screen.apply(diff(Buffer(), prev, ColorLevel::True))) << screen.error;
  ASSERT_TRUE(screen.apply(diff(prev, next, ColorLevel::True))) << screen.error;
  // Compares text alone: the model accepts style sequences but does not record them.
  for (std::uint16_t y = 0; y < 4; ++y) EXPECT_EQ(screen.row(y), next.row_text(y)) << "row " << y;
}

// A terminal that draws a character wider or narrower than counted here
// still shows every other character in its column, and nothing of the
// screen before.
TEST(Diff, EveryColumnHoldsOnTerminalsThatCountWidthsOtherwise) {
  // The characters after the disputed ones, such as "|" and a letter, show a shift if the
  // terminal's cursor ends up in another column than the one counted here.
  const std::vector<std::string> rows = {
      "a\u26A0\uFE0Fb\u2764\uFE0F|c",                        // emoji forms
      "\U0001F44D\U0001F3FDx\U0001F44B\U0001F3FF|y",         // skin tones
      "e\u0301\u0E01\u0E31\u0E49|\u0915\u093F",              // marks: Latin, Thai, Devanagari
      "\u65E5\u200B\u672C\u2060\uFEFF|w",                    // zero-width characters between wide ones
      "\U0001F1EF\U0001F1F5\U0001F468\u200D\U0001F469|\t|",  // a flag, a family, a tab
      "\U0001FAE8\u2705\u00A9\uFE0F|new",                    // new and emoji-only characters
  };
  for (auto widths : {testing::ScreenModel::Widths::Plain, testing::ScreenModel::Widths::Emoji}) {
    Buffer prev(Rect{0, 0, 24, 7}), next(Rect{0, 0, 24, 7});
    // Fills every row with older text, so that a cell the second diff fails to overwrite shows up
    // as a leftover.
    for (std::uint16_t y = 0; y < 7; ++y)
      prev.set_string(0, y, "\u250C\u2500\u2500\u2510 \u250C\u2500\u2500\u2510 old text here", {});
    for (std::uint16_t y = 0; y < rows.size(); ++y) next.set_string(0, y, rows[y], Style{}.with(kBold));
    next.set_string(0, 6, "plain", {});
    testing::ScreenModel screen(24, 7, widths);
    ASSERT_TRUE(screen.apply(diff(Buffer(), prev, ColorLevel::True))) << screen.error;
    ASSERT_TRUE(screen.apply(diff(prev, next, ColorLevel::True))) << screen.error;
    const auto wrong = testing::misplaced(screen, next);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(wrong.empty()) << static_cast<int>(widths) << ": " << wrong.size() << " cells, first " << wrong.front();
  }
}

TEST(Diff, ColourIsLoweredToTheLevelAndDroppedWithout) {
  Buffer prev(Rect{0, 0, 2, 1}), next(Rect{0, 0, 2, 1});
  next.set_string(0, 0, "x", Style{}.with_fg(Color::rgb(231, 76, 60)).with(kReversed));
  EXPECT_EQ(diff(prev, next, ColorLevel::True), "\x1b[1;1H\x1b[0;7;38;2;231;76;60mx\x1b[0m");
  // Without colour the reverse attribute stays and just the colour parameters go. The second cell
  // is blank in both buffers and writes nothing.
  EXPECT_EQ(diff(prev, next, ColorLevel::None), "\x1b[1;1H\x1b[0;7mx\x1b[0m");
  // In the 256-colour palette, full red in the 6x6x6 cube is 16 + 36 * 5 = 196.
  EXPECT_EQ(lower_color(Color::rgb(255, 0, 0), ColorLevel::Indexed), Color::indexed(196));
  EXPECT_EQ(lower_color(Color::indexed(196), ColorLevel::Named), Color::named(9));
}

TEST(Diff, ASizeChangeClearsAndWritesEverything) {
  Buffer prev(Rect{0, 0, 3, 1}), next(Rect{0, 0, 2, 2});
  const std::string out = diff(prev, next, ColorLevel::Named);
  // rfind limited to position 0 is a prefix test: the reset and the clearing must come before
  // anything else.
  EXPECT_EQ(out.rfind("\x1b[0m\x1b[2J", 0), 0u);
  // The second row is blank, yet it must be addressed, because the old screen had no such row.
  EXPECT_NE(out.find("\x1b[2;1H"), std::string::npos);
}

TEST(ColorLevel, FlagEnvironmentAndTerminalDecide) {
  struct Case {
    ColorEnv env;
    ColorLevel want;
  };
  // The rows fix the precedence: the flag, a non-empty NO_COLOR and a dumb terminal each win over
  // COLORTERM, which in turn wins over the terminal's name. A name with an invalid byte falls back
  // to Named although it ends in "256color".
  const std::vector<Case> cases = {
      {{}, ColorLevel::Named},
      {{.no_color_flag = true, .colorterm = "truecolor"}, ColorLevel::None},
      {{.no_color = "1", .colorterm = "truecolor"}, ColorLevel::None},
      // An empty NO_COLOR does not count as set.
      {{.no_color = "", .term = "xterm-256color"}, ColorLevel::Indexed},
      {{.term = "dumb", .colorterm = "truecolor"}, ColorLevel::None},
      {{.term = "xterm", .colorterm = "24bit"}, ColorLevel::True},
      {{.term = "screen-256color"}, ColorLevel::Indexed},
      {{.term = "xterm\xff-256color"}, ColorLevel::Named},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_color_level(c.env), c.want);
}

}  // namespace
}  // namespace skav::tui
