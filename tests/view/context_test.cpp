/*
 * Draws the context pane and reads it back: the preview cards for a page's links, the backlink
 * section under them and the overlay that boxes the cards. The fixture writes a small vault, and
 * `started` draws one frame to leave the previews cached on the app. A test then either builds
 * cards for a number of rows and renders them into a bare buffer, or draws whole frames and
 * compares their rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tui/keys.hpp"
#include "view/app_fixture.hpp"

namespace skav::view {
namespace {

using testing::frame;
using testing::numbered;
using testing::VaultDir;

// Home's links become cards 1 to 4: Long twice, a dead link, then Short. The tests rely on that
// order. `focus` and the card vector count from 0, `card_rows` from 1.
class ViewContext : public ::testing::Test {
 protected:
  void SetUp() override {
    v.page("Home", "[[Long]]\n[[Long]]\n[[Gone]]\n[[Short]]\n");
    v.page("Long", numbered("long ", 80));
    v.page("Short", "short\n");
  }
  // Draws once before returning, so the previews are already cached when a test changes the focus
  // or removes a file.
  ViewApp started(std::uint8_t context_lines = 5) {
    AppOptions o = v.options("Home");
    o.context_lines = context_lines;
    ViewApp app = make_app(std::move(o));
    frame(app, 100, 30);
    return app;
  }
  VaultDir v;
};

TEST_F(ViewContext, CardsPreviewTheLinkedPages) {
  ViewApp app = started(1);
  const auto cards = build_context_cards(app, 29);
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].preview, (std::vector<std::string>{"long 1"}));
  // One preview line, the heading and the separator. The dead card takes three rows too, despite
  // its empty preview, which puts card 4 on row 3 * 3 = 9.
  EXPECT_EQ(cards[0].height, 3);
  // Two links to one page give two cards with the same preview.
  EXPECT_EQ(cards[1].preview, cards[0].preview);
  EXPECT_TRUE(cards[2].dead);
  EXPECT_TRUE(cards[2].preview.empty());
  EXPECT_EQ(app.preview_cache.at("Long").size(), kPreviewLines);
  const tui::Buffer b = frame(app, 100, 30);
  const std::uint16_t x = app.context_rect.x;
  EXPECT_EQ(b.row_text(0).substr(x, 8), "[1] Long");
  EXPECT_EQ(b.row_text(1).substr(x, 6), "long 1");
  EXPECT_EQ(b.row_text(2).substr(x, 3), "---");
  EXPECT_EQ(b.row_text(6).substr(x, 20), "[3] Gone (dead link)");
  EXPECT_EQ(app.card_rows.at(4), 9);
}

TEST_F(ViewContext, FocusedCardIsCentredWithFourFifthsOfTheRows) {
  ViewApp app = started();
  app.focus = 0;
  const auto cards = build_context_cards(app, 20);
  // The focused card gets 20 * 4 / 5 = 16 rows, and 3 of them are not preview, which leaves 13
  // lines instead of the 5 of `context_lines`. Centred, it starts on row (20 - 16) / 2 = 2.
  EXPECT_EQ(cards[0].preview.size(), 13u);
  EXPECT_EQ(cards[0].height, 16);
  tui::Buffer b(tui::Rect{0, 0, 40, 20});
  app.card_rows.clear();
  render_context_cards(app, b, tui::Rect{0, 0, 40, 20}, cards);
  EXPECT_EQ(app.card_rows.at(1), 2);
  EXPECT_EQ(b.row_text(2).rfind("┌[1] Long", 0), 0u);
  EXPECT_EQ(b.row_text(3).rfind("│long 1", 0), 0u);
  // 4 * 4 / 5 - 3 is 0, but one preview line is kept.
  EXPECT_EQ(build_context_cards(app, 4)[0].preview.size(), 1u);
  // Later cards did not fit: the last row says how many.
  EXPECT_EQ(b.row_text(19).rfind("↓ 2 more", 0), 0u);
}

TEST_F(ViewContext, EarlierCardsStackUpwardsFromTheFocusedOne) {
  ViewApp app = started(1);
  app.focus = 3;
  const auto cards = build_context_cards(app, 12);
  tui::Buffer b(tui::Rect{0, 0, 40, 12});
  render_context_cards(app, b, tui::Rect{0, 0, 40, 12}, cards);
  // Focused card: budget 12*4/5-3 = 6, height 9; 3 rows left, 1 above.
  EXPECT_EQ(app.card_rows.at(4), 1);
  // Card 3 has the single row above the focused card, and the hint counting cards 1 and 2 is drawn
  // over it.
  EXPECT_EQ(app.card_rows.at(3), 0);
  EXPECT_EQ(b.row_text(0).rfind("↑ 2 more", 0), 0u);
}

TEST_F(ViewContext, PreviewsStayCachedWhenTheFileGoes) {
  ViewApp app = started();
  std::filesystem::remove(std::filesystem::path(v.root()) / "Short.md");
  const auto cards = build_context_cards(app, 29);
  EXPECT_EQ(cards[3].preview, (std::vector<std::string>{"short"}));
}

TEST_F(ViewContext, BacklinkSectionSizes) {
  struct Case {
    std::size_t backlinks;
    int rows;
    bool more;
  };
  for (const Case& c : std::vector<Case>{{0, 0, false}, {1, 2, false}, {5, 6, false}, {7, 7, true}}) {
    AppOptions o = v.options("Home");
    for (std::size_t i = 0; i < c.backlinks; ++i)
      o.backlinks["Home"].push_back({"Src" + std::to_string(c.backlinks - i), static_cast<std::uint32_t>(i)});
    ViewApp app = make_app(std::move(o));
    const tui::Buffer b = frame(app, 100, 20);
    // `x` is a column while `substr` counts bytes; they agree because everything left of the pane
    // is ASCII at this colour level.
    const std::uint16_t x = app.context_rect.x;
    // The section ends on row 18, above the status bar. Five backlinks need a header and 5 rows,
    // so it starts on 19 - 6 = 13; seven need a header, 5 rows and the "2 more" row, so it starts
    // on 12.
    const int top = 19 - c.rows;
    if (c.rows == 0) {
      EXPECT_EQ(b.row_text(18).substr(x).find("←"), std::string::npos);
      continue;
    }
    EXPECT_EQ(b.row_text(static_cast<std::uint16_t>(top))
                  .substr(x)
                  .rfind(" ← " + std::to_string(c.backlinks) + (c.backlinks == 1 ? " backlink " : " backlinks "), 0),
              0u)
        << c.backlinks;
    EXPECT_EQ(b.at(x, static_cast<std::uint16_t>(top)).style.modifiers(), tui::kBold | tui::kReversed);
    if (c.more) {
      EXPECT_EQ(b.row_text(18).substr(x).rfind("  ↓ 2 more", 0), 0u);
    }
  }
  AppOptions o = v.options("Home");
  o.backlinks["Home"] = {{"Zed", 4}, {"Abe", 0}, {"Abe", 9}};
  ViewApp app = make_app(std::move(o));
  const tui::Buffer b = frame(app, 100, 20);
  const std::uint16_t x = app.context_rect.x;
  EXPECT_EQ(b.row_text(16).substr(x).rfind("  ← Abe  ", 0), 0u);
  EXPECT_EQ(b.row_text(17).substr(x).rfind("  ← Abe  · 9", 0), 0u);
  EXPECT_EQ(b.row_text(18).substr(x).rfind("  ← Zed  · 4", 0), 0u);
}

// Backlinks asked for page by page give the frames a whole table gives,
// and only the pages shown are asked for, once each; a name beyond the page
// list is never asked for.
TEST_F(ViewContext, BacklinksFromASourceDrawAsTheWholeTable) {
  // Each listed page has an entry, even an empty one, because the source below dereferences
  // whatever `find` returns.
  const Backlinks table = {{"Home", {{"Zed", 4}, {"Abe", 0}}}, {"Long", {{"Home", 1}, {"Home", 2}}}, {"Short", {}}};
  std::vector<std::string> asked;
  AppOptions sourced = v.options("Home");
  sourced.backlink_source = [&](std::string_view page) {
    asked.emplace_back(page);
    return table.find(page)->second;
  };
  AppOptions whole = v.options("Home");
  whole.backlinks = table;
  ViewApp a = make_app(std::move(sourced));
  ViewApp b = make_app(std::move(whole));
  auto rows = [](const tui::Buffer& f) {
    std::vector<std::string> out;
    for (std::uint16_t y = 0; y < 20; ++y) out.push_back(f.row_text(y));
    return out;
  };
  EXPECT_EQ(rows(frame(a, 100, 20)), rows(frame(b, 100, 20)));
  for (ViewApp* app : {&a, &b}) navigate_to(*app, "Long");
  EXPECT_EQ(rows(frame(a, 100, 20)), rows(frame(b, 100, 20)));
  for (ViewApp* app : {&a, &b}) history_back(*app);
  EXPECT_EQ(rows(frame(a, 100, 20)), rows(frame(b, 100, 20)));
  EXPECT_EQ(asked, (std::vector<std::string>{"Home", "Long"}));
  // Gone is a link target but no listed page, so the empty answer has to come without a call to
  // the source.
  EXPECT_TRUE(backlinks_of(a, "Gone").empty());
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ViewContext, ContextOverlayShowsTheCardsInABox) {
  ViewApp app = started();
  handle_key(app, tui::Key::character('r', true));
  const tui::Buffer b = frame(app, 50, 20);  // single pane
  bool boxed = false;
  for (const std::string& row : b.lines()) boxed |= row.find("┌ Context pane ") != std::string::npos;
  EXPECT_TRUE(boxed);
  EXPECT_EQ(app.card_rows.count(1), 1u);
}

}  // namespace
}  // namespace skav::view
