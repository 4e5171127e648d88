/*
 * Draws whole frames of the viewer and checks them as rows of text, as cell styles and as the
 * geometry a frame leaves on the app. Tests alternate between `handle_key`, which changes the
 * state, and `frame`, which lays that state out for a size, limits the scroll and records the rows
 * of links and cards. A size reaches the app only through a frame, so one is usually drawn before
 * keys that depend on what is visible. Two tests go further, to the output written to a headless
 * terminal and to a model of the screen that applies the differences between frames.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/headless_backend.hpp"
#include "tui/keys.hpp"
#include "tui/screen_model.hpp"
#include "view/app_fixture.hpp"

namespace skav::view {
namespace {

using testing::frame;
using testing::numbered;
using testing::VaultDir;

// Looks within single rows, so text that wraps onto a second row is not found.
bool has(const tui::Buffer& b, std::string_view text) {
  for (const std::string& row : b.lines())
    if (row.find(text) != std::string::npos) return true;
  return false;
}

// Home has 43 lines: the heading, the line with links 1 and 2, 40 numbered lines and the last line
// with link 3. In a short frame from the top, link 3 is therefore out of sight.
class ViewDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    v.page("Home", "# Home\nSee [[Alpha]] and [[Nowhere]].\n" + numbered("line ", 40) + "End [[Beta]]\n");
    v.page("Alpha", "alpha one\nalpha two\n");
    v.page("Beta", "beta\n");
  }
  VaultDir v;
};

TEST_F(ViewDraw, TwoPaneFrameAtLevelZero) {
  ViewApp app = v.app("Home");
  const tui::Buffer b = frame(app, 80, 12);
  EXPECT_FALSE(app.single_pane);
  // The panes share the width, 46 + 3 + 31 = 80, and leave row 11 to the status bar. The main
  // pane's first row is its title, so 10 rows of text remain.
  EXPECT_EQ(app.main_rect, (tui::Rect{0, 0, 46, 11}));
  EXPECT_EQ(app.gutter_rect, (tui::Rect{46, 0, 3, 11}));
  EXPECT_EQ(app.context_rect, (tui::Rect{49, 0, 31, 11}));
  EXPECT_EQ(app.viewport_height, 10u);
  const auto rows = b.lines();
  EXPECT_EQ(rows[0].substr(0, 46), " Home" + std::string(41, ' '));
  EXPECT_EQ(b.at(0, 0).style.modifiers(), tui::kBold | tui::kReversed);
  EXPECT_EQ(rows[2].rfind("See [[Alpha]][1] and [[Nowhere]]![2].", 0), 0u);
  EXPECT_EQ(rows[0].substr(49, 9), "[1] Alpha");
  EXPECT_EQ(rows[1].substr(49, 9), "alpha one");
  // Card 1 fills rows 0 to 6 although Alpha has only two lines; the height does not shrink to the
  // text.
  EXPECT_EQ(rows[6].substr(49, 31), std::string(31, '-'));
  EXPECT_EQ(rows[7].substr(49, 23), "[2] Nowhere (dead link)");
  // Link 1 sits on row 2 and its card on row 0: connector on row 1.
  EXPECT_EQ(app.link_rows.at(1), 2);
  EXPECT_EQ(app.card_rows.at(1), 0);
  EXPECT_EQ(rows[1].substr(46, 3), "---");
  EXPECT_EQ(rows[4].substr(46, 3), "---");  // (2 + 7) / 2
  EXPECT_EQ(rows[3].substr(46, 3), "|||");
  EXPECT_EQ(rows[11].rfind(" skav view │ Home │ 3 links │ j/k scroll  Tab focus  ?  ", 0), 0u);
  EXPECT_EQ(b.at(79, 11).style.modifiers(), tui::kReversed);
}

TEST_F(ViewDraw, FocusedLinkIsMarkedAtEveryLevel) {
  ViewApp plain = v.app("Home");
  frame(plain, 80, 12);
  handle_key(plain, tui::Key::of(tui::KeyCode::Tab));
  const tui::Buffer b = frame(plain, 80, 12);
  EXPECT_EQ(b.row_text(2).rfind("See [[Alpha]]>[1]< and", 0), 0u);
  // The focused card gets 11 * 4 / 5 = 8 rows and is centred from row (11 - 8) / 2 = 1. With the
  // link on row 2, the connector runs on row (2 + 1) / 2 = 1.
  EXPECT_EQ(b.row_text(1).substr(46, 3), "===");
  EXPECT_TRUE(has(b, " skav view │ Home │ │ [1] Alpha 3 links │"));
  EXPECT_TRUE(has(b, "┌[1] Alpha"));

  ViewApp colour = v.app("Home", tui::ColorLevel::True);
  frame(colour, 80, 12);
  handle_key(colour, tui::Key::of(tui::KeyCode::Tab));
  handle_key(colour, tui::Key::character('j'));
  const tui::Buffer c = frame(colour, 80, 12);
  // The dead link keeps its "!" at every level.
  EXPECT_EQ(c.row_text(2).rfind("See [[Alpha]][1] and [[Nowhere]]![2].", 0), 0u);
  // The text before the "!" is ASCII, so its byte length, 32, is also the column of the marker.
  const std::size_t marker = std::string("See [[Alpha]][1] and [[Nowhere]]").size();
  EXPECT_EQ(c.at(static_cast<std::uint16_t>(marker), 2).style.modifiers(), tui::kBold | tui::kReversed);
  EXPECT_EQ(c.at(static_cast<std::uint16_t>(marker), 2).style.fg, tui::colors::kRed);
  // Link 1's connector and the focused one share row 1: the focused wins.
  EXPECT_EQ(c.row_text(1).substr(46, 9), "═══");
  // The lengths given to `substr` are bytes: a box-drawing character takes three, so " │ " is 5
  // bytes for 3 columns.
  EXPECT_EQ(c.row_text(3).substr(46, 5), " │ ");
}

TEST_F(ViewDraw, NarrowTerminalsShowOnePane) {
  ViewApp app = v.app("Home");
  const tui::Buffer narrow = frame(app, 59, 10);
  EXPECT_TRUE(app.single_pane);
  EXPECT_EQ(app.gutter_rect, tui::Rect{});
  EXPECT_FALSE(has(narrow, "|||"));
  // The same app goes back to two panes at 60 columns, since the layout is chosen anew for each
  // frame.
  const tui::Buffer wide = frame(app, 60, 10);
  EXPECT_FALSE(app.single_pane);
  EXPECT_TRUE(has(wide, "|||"));
}

TEST_F(ViewDraw, WrappedLinesCountAsTheirDisplayRows) {
  v.page("Long", std::string(30, 'x') + " " + std::string(30, 'y') + " [[Alpha]]\nnext [[Beta]]\n" + numbered("r", 20));
  ViewApp app = v.app("Long");
  // Main pane 34 columns wide: the first line takes three rows.
  const tui::Buffer b = frame(app, 60, 8);
  ASSERT_EQ(app.main_rect.width, 34);
  EXPECT_EQ(b.row_text(3).substr(0, 13), "[[Alpha]][1] ");
  EXPECT_EQ(app.link_rows.at(1), 3);
  EXPECT_EQ(app.link_rows.at(2), 4);
  // Three rows for the wrapped line, one for the next and 20 short ones. With 8 - 2 = 6 rows of
  // text, the last scroll position is 24 - 6 = 18.
  EXPECT_EQ(total_rows(app), 24u);
  handle_key(app, tui::Key::character('G'));
  frame(app, 60, 8);
  EXPECT_EQ(app.scroll, 24u - 6u);
  handle_key(app, tui::Key::character('g'));
  handle_key(app, tui::Key::character('j'));
  handle_key(app, tui::Key::character('j'));
  const tui::Buffer scrolled = frame(app, 60, 8);
  // Scroll counts display rows, not lines of the page: 2 skips the x and y rows and puts the
  // link's row right under the title. One more step hides link 1 and leaves Beta alone.
  EXPECT_EQ(scrolled.row_text(1).substr(0, 13), "[[Alpha]][1] ");
  EXPECT_EQ(app.link_rows.at(1), 1);
  handle_key(app, tui::Key::character('j'));
  frame(app, 60, 8);
  EXPECT_EQ(visible_links(app).size(), 1u);
  EXPECT_EQ(app.links[visible_links(app)[0]].target, "Beta");
}

TEST_F(ViewDraw, ScrollLeftPastTheEndIsLimitedAndShortPagesShowFromTheTop) {
  ViewApp app = v.app("Beta");
  // Set directly, past the end, to show that drawing itself brings the value back into range.
  app.scroll = 500;
  const tui::Buffer b = frame(app, 80, 10);
  EXPECT_EQ(app.scroll, 0u);
  EXPECT_EQ(b.row_text(1).substr(0, 4), "beta");
  ViewApp home = v.app("Home");
  home.scroll = 500;
  frame(home, 80, 10);
  EXPECT_EQ(home.scroll, 43u - 8u);
}

TEST_F(ViewDraw, PageTextNeverReachesTheTerminalRaw) {
  v.page("Evil",
         "\x1b]0;HACKED\x07\x1b[41mred\x1b[0m\ttab\r\n\x1b]52;c;ZXZpbA==\x1b\\ \xc2\x9b"
         "31m\n\xff\xfe binary\n");
  ViewApp app = v.app("Evil", tui::ColorLevel::True);
  skav::testing::HeadlessBackend io(80, 10);
  tui::Terminal t(io, app.color_level);
  ASSERT_TRUE(t.draw([&](tui::Buffer& b) { draw(app, b); }));
  EXPECT_TRUE(app.lines.empty());  // not valid UTF-8: opens empty
  // The same sequences without the invalid bytes, so that the page opens and its control
  // characters really get drawn.
  v.page("Evil2",
         "\x1b]0;HACKED\x07\x1b[41mred\x1b[0m\ttab\n\x1b]52;c;ZXZpbA==\x1b\\ \xc2\x9b"
         "31m\n");
  ViewApp app2 = v.app("Evil2", tui::ColorLevel::True);
  io.clear_output();
  tui::Terminal fresh(io, app2.color_level);  // writes every cell
  ASSERT_TRUE(fresh.draw([&](tui::Buffer& b) { draw(app2, b); }));
  const tui::Buffer shown = frame(app2, 80, 10);
  EXPECT_EQ(shown.row_text(1).rfind("␛]0;HACKED␇␛[41mred␛[0m tab  ", 0), 0u);
  EXPECT_EQ(shown.row_text(2).rfind("␛]52;c;ZXZpbA==␛\\ \\u{9b}31m", 0), 0u);
  const std::string& out = io.output();
  // The terminal writes escape sequences of its own, so the checks look for those the page
  // carried: the bell, the start of an OSC, U+009B in UTF-8 and the red background.
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[41m"), std::string::npos);
}

TEST_F(ViewDraw, TinyAndOddSizesDrawWithoutACrash) {
  v.page("Wide", "日本語のページ [[Alpha]] " + std::string(20000, 'z') + "\n\t\t[[Beta]]\n");
  for (const char* page : {"Home", "Wide", ""}) {
    for (auto [w, h] : std::vector<std::pair<int, int>>{
             {0, 0}, {1, 1}, {2, 2}, {3, 1}, {10, 3}, {59, 4}, {60, 2}, {61, 3}, {200, 50}}) {
      // A new app for each size, but the key strings below add up on it, so later ones arrive
      // while an earlier overlay may still be open. Nothing is expected beyond getting through.
      ViewApp app = v.app(page, tui::ColorLevel::Indexed);
      frame(app, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
      for (const char* keys : {"\t", "\x12", "?", "/a", "G\tj\r"}) {
        for (const tui::Key& k : skav::testing::decode_keys(keys)) handle_key(app, k);
        frame(app, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
      }
    }
  }
}

TEST_F(ViewDraw, SearchOverlayListsPagesAndShrinksToItsBorder) {
  ViewApp app = v.app("");
  const tui::Buffer b = frame(app, 100, 30);
  EXPECT_TRUE(has(b, "┌ skav view — page search"));
  EXPECT_TRUE(has(b, "> "));
  EXPECT_TRUE(has(b, "▶ Home"));
  EXPECT_TRUE(has(b, "  Alpha"));
  EXPECT_TRUE(has(b, "  Beta"));
  for (const tui::Key& k : skav::testing::decode_keys("zz")) handle_key(app, k);
  EXPECT_TRUE(has(frame(app, 100, 30), "(no matches)"));
  // With four rows the border stays and the query line gives way.
  const tui::Buffer tiny = frame(app, 100, 4);
  EXPECT_FALSE(has(tiny, "> zz"));
  EXPECT_TRUE(has(tiny, "┌ skav view"));
}

// Pages that share a name are listed each with its folder; a name of one
// file is listed bare.
TEST_F(ViewDraw, SearchOverlayTellsSharedNamesApartByFolder) {
  v.page_file("en/Plugins/Canvas.md", "en\n");
  v.page_file("ja/Canvas.md", "ja\n");
  ViewApp app = v.app("");
  for (const tui::Key& k : skav::testing::decode_keys("an")) handle_key(app, k);
  const tui::Buffer b = frame(app, 100, 30);
  EXPECT_TRUE(has(b, "▶ Canvas  (en/Plugins/)"));
  EXPECT_TRUE(has(b, "  Canvas  (ja/)"));
  // Two backspaces empty the query before the next one is typed.
  for (const tui::Key& k : skav::testing::decode_keys("\x7f\x7f")) handle_key(app, k);
  for (const tui::Key& k : skav::testing::decode_keys("alp")) handle_key(app, k);
  const tui::Buffer alone = frame(app, 100, 30);
  EXPECT_TRUE(has(alone, "▶ Alpha"));
  EXPECT_FALSE(has(alone, "Alpha  ("));
}

TEST_F(ViewDraw, HelpOverlayListsTheKeys) {
  ViewApp app = v.app("Home");
  app.show_help = true;
  const tui::Buffer b = frame(app, 100, 40);
  EXPECT_TRUE(has(b, "┌ Key Bindings — skav view "));
  EXPECT_TRUE(has(b, "   q / Ctrl-C    Quit skav view"));
  EXPECT_TRUE(has(b, "   Tab           Enter focused-link mode on first visible link"));
}

// A whole session of frames at 200x50 over pages of every kind of text,
// as terminals that count emoji widths otherwise show it: every character
// stays in its column (the cards right of the divider, the divider in its
// column), and a closed overlay leaves none of its border behind.
TEST_F(ViewDraw, EveryFrameKeepsItsColumnsOnTerminalsThatCountWidthsOtherwise) {
  const std::string mixed =
      "同期と共有 \u26A0\uFE0F 注意 \U0001F44D\U0001F3FD ok \U0001F1EF\U0001F1F5 "
      "\U0001F468\u200D\U0001F469\u200D\U0001F467 "
      "caf\u0065\u0301 \u0E01\u0E31\u0E49\u0E32 \u0915\u093F\u0924 \t tab\tstop \u200Bzero\u2060width\uFEFF "
      "\u2705 done \u2764\uFE0F \U0001FAE8 new";
  std::string home = "# \u26A0\uFE0F Home \U0001F600\n";
  for (int i = 0; i < 60; ++i) {
    home += std::to_string(i) + " " + mixed;
    // Every fourth line has two links, the second to the emoji page when i is a multiple of 8 (0,
    // 8, 16) and to Tabs otherwise (4, 12, 20).
    if (i % 4 == 0) home += " [[Canvas]] [[" + std::string(i % 8 == 0 ? "絵文字 \U0001F600" : "Tabs") + "]]";
    home += "\n";
  }
  v.page("Canvas", "\u26A0\uFE0F " + mixed + "\n" + mixed + "\n\t\u2764\uFE0F\n");
  v.page("絵文字 \U0001F600", mixed + "\n\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD\n");
  v.page("Tabs", "\t\ta\tb\u0301\n" + mixed + "\n");
  v.page("Mixed " + std::string(120, 'x') + " \u26A0\uFE0F", "long name\n");
  v.page("Mixed", home);
  for (const auto level : {tui::ColorLevel::None, tui::ColorLevel::True}) {
    ViewApp app = v.app("Mixed", level);
    for (auto widths : {tui::testing::ScreenModel::Widths::Plain, tui::testing::ScreenModel::Widths::Emoji}) {
      // The model and `shown` both start empty and must stay in step, because each difference is
      // applied on top of what the model already holds.
      tui::testing::ScreenModel screen(200, 50, widths);
      tui::Buffer shown;
      // Sends only the cells that differ from the last frame, so a cell the difference misses
      // stays wrong on the model and is reported by `misplaced`. A failed ASSERT leaves this
      // lambda only; the later steps still run.
      const auto step = [&](const std::string& keys, const std::string& what) {
        for (const tui::Key& k : skav::testing::decode_keys(keys)) handle_key(app, k);
        const tui::Buffer next = frame(app, 200, 50);
        ASSERT_TRUE(screen.apply(tui::diff(shown, next, level))) << screen.error;
        shown = next;
        const auto wrong = tui::testing::misplaced(screen, shown);
        ASSERT_TRUE(wrong.empty()) << what << ", widths " << static_cast<int>(widths) << ": " << wrong.size()
                                   << " cells, first " << wrong.front();
      };
      step("", "first frame");
      step("?", "help open");
      step("?", "help closed");
      step("/", "search open");
      step("\x1b", "search closed");
      step("\t", "focused link");
      step("jj", "focus moved");
      step("\x12", "context overlay");
      step("\x1b", "context overlay closed");
      step("\x04", "half a page down");
      // The app is kept for the second width model, so the focus is dropped to let Tab start
      // afresh. The scroll position is not reset here.
      app.focus.reset();
    }
  }
}

}  // namespace
}  // namespace skav::view
