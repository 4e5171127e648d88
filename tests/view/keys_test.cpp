/*
 * Drives the page viewer through its key handler with no real terminal and checks the state that
 * results. The fixture writes a small vault, builds an app over it and draws one frame, because
 * scrolling and link focus work from what the last frame put on screen. The press helper decodes
 * raw bytes into keys and draws again after each one, so the next key meets an up-to-date
 * viewport. Other tests call navigation, app building and page search directly, and one reads the
 * drawn rows to learn which result was selected.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/headless_backend.hpp"
#include "tui/keys.hpp"
#include "view/app_fixture.hpp"

namespace skav::view {
namespace {

using testing::frame;
using testing::numbered;
using testing::VaultDir;

// The pages are chosen so that a few keys reach each kind of link: Home's link 1 is live and on
// the first screen, link 2 is dead beside it, and link 3 is live but forty filler lines further
// down.
class ViewKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    v.page("Home", "# Home\nSee [[Alpha]] and [[Nowhere]].\n" + numbered("line ", 40) + "End [[Beta]]\n");
    v.page("Alpha", "alpha one\n[[Home]]\n");
    v.page("Beta", "beta\n");
    // Shares the prefix "alph" with Alpha, so that query has exactly two matches for the selection
    // to move between.
    v.page("Alphabet", "letters\n");
  }
  // Twelve rows less the header and the status row leave a viewport of ten, which is where the
  // half-page result of 5 in the cases comes from. Changing the frame size here changes those
  // numbers, and press has to use the same size.
  ViewApp started(const std::string& page = "Home") {
    ViewApp app = v.app(page);
    frame(app, 100, 12);  // a frame gives the viewport and the visible links
    return app;
  }
  // gtest builds a new fixture for each test, so a test starts with its own vault; the cases
  // inside one test share it.
  VaultDir v;
};

// The frame after each key matters for sequences such as "\t\r[\t\r]": the second Tab looks for
// links on the page that "[" has just brought back, and those are known once that page has been
// drawn.
void press(ViewApp& app, std::string_view bytes) {
  for (const tui::Key& k : skav::testing::decode_keys(bytes)) {
    handle_key(app, k);
    frame(app, 100, 12);
  }
}

// Table-driven: a row gives the start page, the bytes typed and a check on the final state. A row
// gets its own app, so no scroll, focus or history carries over from the row before.
TEST_F(ViewKeys, KeySequencesChangeTheState) {
  struct Case {
    const char* name;
    std::string start;
    std::string keys;
    std::function<void(const ViewApp&)> check;
  };
  // Bytes below 0x20 stand for Ctrl with a letter: \x04 is Ctrl-D, \x15 Ctrl-U, \x12 Ctrl-R. Tab
  // is \t and Enter is \r, while \n is Ctrl-J, so \r and \n aren't interchangeable here. A lone
  // \x1b is Esc, but \x1b[B is the Down arrow.
  const std::vector<Case> cases = {
      {"j scrolls a row", "Home", "jjj", [](const ViewApp& a) { EXPECT_EQ(a.scroll, 3u); }},
      {"k stops at the top", "Home", "jkkk", [](const ViewApp& a) { EXPECT_EQ(a.scroll, 0u); }},
      {"Ctrl-D moves half the viewport", "Home", "\x04", [](const ViewApp& a) { EXPECT_EQ(a.scroll, 5u); }},
      {"Ctrl-U after Ctrl-D", "Home", "\x04\x04\x15", [](const ViewApp& a) { EXPECT_EQ(a.scroll, 5u); }},
      {"G goes to the last screenful", "Home", "G",
       [](const ViewApp& a) { EXPECT_EQ(a.scroll, a.lines.size() - a.viewport_height); }},
      {"g after G", "Home", "Gg", [](const ViewApp& a) { EXPECT_EQ(a.scroll, 0u); }},
      {"Ctrl-g is g", "Home", "G\x07", [](const ViewApp& a) { EXPECT_EQ(a.scroll, 0u); }},
      {"Tab focuses the first visible link", "Home", "\t", [](const ViewApp& a) { EXPECT_EQ(a.focus, 0u); }},
      {"j in focus mode stops at the last visible link", "Home", "\tjjjj",
       [](const ViewApp& a) { EXPECT_EQ(a.focus, 1u); }},
      {"Tab again leaves focus mode", "Home", "\t\t", [](const ViewApp& a) { EXPECT_FALSE(a.focus); }},
      {"Enter follows the focused link", "Home", "\t\r",
       [](const ViewApp& a) {
         // Tab sets the focus to index 0, Home's link to Alpha, and Enter opens it. The start page
         // counts as a visit, hence 2.
         EXPECT_EQ(a.page_name, "Alpha");
         EXPECT_EQ(a.pages_visited, 2u);
         // A history entry pairs the page left with its scroll at that moment, here 0 as nothing
         // was scrolled.
         EXPECT_EQ(a.back_history, (std::vector<HistoryEntry>{{"Home", 0}}));
         // The focus is an index into the old page's links, so it must not survive the move to a
         // new page.
         EXPECT_FALSE(a.focus);
       }},
      {"Enter on a dead link stays and says so", "Home", "\tj\r",
       [](const ViewApp& a) {
         // The j moves the focus from link index 0 to index 1, [[Nowhere]], which has no page to
         // open.
         EXPECT_EQ(a.page_name, "Home");
         EXPECT_EQ(a.status_message, std::string(kDeadLinkMessage));
       }},
      {"any key clears the message", "Home", "\tj\r]", [](const ViewApp& a) { EXPECT_FALSE(a.status_message); }},
      // Digits follow links by the numbers their markers show, off screen too.
      {"a digit follows that link", "Home", "3", [](const ViewApp& a) { EXPECT_EQ(a.page_name, "Beta"); }},
      {"a digit on a dead link stays and says so", "Home", "2",
       [](const ViewApp& a) {
         // Digit 2 is the number of [[Nowhere]], so digits and Enter give the same answer on a
         // dead link.
         EXPECT_EQ(a.page_name, "Home");
         EXPECT_EQ(a.status_message, std::string(kDeadLinkMessage));
       }},
      {"a digit past the last link does nothing", "Home", "9",
       [](const ViewApp& a) { EXPECT_EQ(a.page_name, "Home"); }},
      {"[ and ] walk the history", "Home", "\t\r[",
       [](const ViewApp& a) {
         // Going back moves the page being left onto the forward history, which is what a later
         // "]" returns to.
         EXPECT_EQ(a.page_name, "Home");
         EXPECT_EQ(a.forward_history, (std::vector<HistoryEntry>{{"Alpha", 0}}));
       }},
      {"] after [", "Home", "\t\r[]", [](const ViewApp& a) { EXPECT_EQ(a.page_name, "Alpha"); }},
      {"] after [ and a new link does nothing", "Home", "\t\r[\t\r]",
       [](const ViewApp& a) {
         // The second Tab and Enter follow the link to Alpha again. That new step drops the
         // forward entry, so the closing "]" has nowhere to go and the page stays Alpha.
         EXPECT_EQ(a.page_name, "Alpha");
         EXPECT_TRUE(a.forward_history.empty());
       }},
      {"[ restores the scroll left", "Home", "j\t\r[", [](const ViewApp& a) { EXPECT_EQ(a.scroll, 1u); }},
      {"? shows help and Esc hides it", "Home", "?", [](const ViewApp& a) { EXPECT_TRUE(a.show_help); }},
      {"keys under help do nothing", "Home", "?jG", [](const ViewApp& a) { EXPECT_EQ(a.scroll, 0u); }},
      {"? hides help", "Home", "??", [](const ViewApp& a) { EXPECT_FALSE(a.show_help); }},
      {"q under help quits", "Home", "?q", [](const ViewApp& a) { EXPECT_TRUE(a.should_quit); }},
      {"Ctrl-R toggles the context overlay", "Home", "\x12",
       [](const ViewApp& a) { EXPECT_TRUE(a.show_context_overlay); }},
      {"Esc hides the context overlay", "Home", "\x12\x1b",
       [](const ViewApp& a) {
         // Esc closes the overlay and is used up by that; with no page open, the same key quits.
         EXPECT_FALSE(a.show_context_overlay);
         EXPECT_FALSE(a.should_quit);
       }},
      {"q quits", "Home", "q", [](const ViewApp& a) { EXPECT_TRUE(a.should_quit); }},
      {"Ctrl-C quits", "Home", "\x03", [](const ViewApp& a) { EXPECT_TRUE(a.should_quit); }},
      {"/ opens the search", "Home", "/",
       [](const ViewApp& a) {
         // The slash opens the search and isn't typed into it, so the query starts empty.
         EXPECT_TRUE(a.search_active);
         EXPECT_EQ(a.search_query, "");
       }},
      {"search types j, k and capitals", "Home", "/jkQ", [](const ViewApp& a) { EXPECT_EQ(a.search_query, "jkQ"); }},
      {"q closes the search", "Home", "/alq",
       [](const ViewApp& a) {
         // A lower-case q ends the search without quitting the viewer, so it can't be typed into a
         // query; a capital Q can, as the "jkQ" case shows.
         EXPECT_FALSE(a.search_active);
         EXPECT_FALSE(a.should_quit);
       }},
      {"Backspace removes a character", "Home", "/alx\x7f", [](const ViewApp& a) { EXPECT_EQ(a.search_query, "al"); }},
      {"Down selects the next match", "Home", "/alph\x1b[B\r",
       [](const ViewApp& a) { EXPECT_EQ(a.page_name, "Alphabet"); }},
      {"Ctrl-J and Ctrl-K move the selection", "Home", "/alph\n\n\x0b",
       [](const ViewApp& a) { EXPECT_EQ(a.search_selected, 0u); }},
      {"Down stops at the last match", "Home", "/alph\n\n\n",
       [](const ViewApp& a) { EXPECT_EQ(a.search_selected, 1u); }},
      {"Enter without matches keeps the search open", "Home", "/zzz\r",
       [](const ViewApp& a) {
         // With no match there is no row to open, so Enter leaves the query on screen for editing.
         EXPECT_TRUE(a.search_active);
         EXPECT_EQ(a.page_name, "Home");
       }},
      {"Enter on the current page changes nothing", "Home", "/home\r",
       [](const ViewApp& a) {
         // "home" matches the page already shown: the search closes, but the visit count stays at
         // its starting 1.
         EXPECT_FALSE(a.search_active);
         EXPECT_EQ(a.pages_visited, 1u);
       }},
      {"search is case-insensitive", "Home", "/BETA\r", [](const ViewApp& a) { EXPECT_EQ(a.page_name, "Beta"); }},
      {"without a page Esc quits", "", "\x1b", [](const ViewApp& a) { EXPECT_TRUE(a.should_quit); }},
      {"without a page q quits", "", "q", [](const ViewApp& a) { EXPECT_TRUE(a.should_quit); }},
      {"without a page Enter opens the match", "", "bet\r",
       [](const ViewApp& a) {
         // Without a start page the search is open from the beginning, so "bet" goes into the
         // query with no slash before it. The count starts at 0, and opening Beta makes it 1.
         EXPECT_EQ(a.page_name, "Beta");
         EXPECT_EQ(a.pages_visited, 1u);
       }},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the checks inside the lambdas don't say which case
    // they belong to.
    SCOPED_TRACE(c.name);
    ViewApp app = started(c.start);
    press(app, c.keys);
    c.check(app);
  }
}

// Checks the state straight after building, before any key: a start without a page opens in the
// search with no visit counted, while a start page counts as the first visit.
TEST_F(ViewKeys, StartStates) {
  ViewApp none = v.app("");
  EXPECT_TRUE(none.search_active);
  EXPECT_EQ(none.search_query, "");
  EXPECT_EQ(none.pages_visited, 0u);
  ViewApp home = v.app("Home");
  EXPECT_FALSE(home.search_active);
  EXPECT_EQ(home.pages_visited, 1u);
  EXPECT_EQ(home.links.size(), 3u);
  // Until a frame is drawn there is no viewport to hold links, even though the app already knows
  // Home's three.
  EXPECT_TRUE(visible_links(home).empty());  // before the first frame
  AppOptions gone = v.options("Home");
  // The name still says Home but the path leads to no file. The app is built all the same, with no
  // text and no links.
  gone.page_path = "Missing.md";
  ViewApp empty = make_app(std::move(gone));
  EXPECT_TRUE(empty.lines.empty());
  EXPECT_TRUE(empty.links.empty());
}

TEST_F(ViewKeys, HistoryKeepsTheLastFiftyPages) {
  ViewApp app = started();
  // Starts at Beta and alternates with Alpha, so no step goes to the page already shown. The 55
  // steps leave 55 pages, Home first; the count has to stay above kHistoryLimit, or Home would
  // still be in the history.
  for (int i = 0; i < 55; ++i) navigate_to(app, i % 2 ? "Alpha" : "Beta");
  EXPECT_EQ(app.back_history.size(), kHistoryLimit);
  EXPECT_EQ(app.pages_visited, 56u);
  // Steps beyond the stored entries do nothing, so 60 calls walk the history to its end and the
  // forward side holds just as many entries as were stored.
  for (int i = 0; i < 60; ++i) history_back(app);
  EXPECT_NE(app.page_name, "Home");  // the start page fell out of the history
  EXPECT_EQ(app.forward_history.size(), kHistoryLimit);
}

TEST_F(ViewKeys, HalfPageOnAOneRowViewportIsOneRow) {
  ViewApp app = v.app("Home");
  frame(app, 100, 3);  // header, one text row, status
  EXPECT_EQ(app.viewport_height, 1u);
  // Half of one row is 0 in whole numbers, which would leave the key without effect; the step is
  // at least one row. The second argument marks Ctrl.
  handle_key(app, tui::Key::character('d', true));
  EXPECT_EQ(app.scroll, 1u);
}

// Of a name several files share, the first of its rows is the copy
// nearest the shown page, the one its links reach; the names keep the
// page list's order and every row opens the file it shows.
TEST(PageSearch, EnterOnASharedNameOpensTheCopyNearestTheShownPage) {
  VaultDir v;
  v.page_file("en/Plugins/Canvas.md", "en\n");
  v.page_file("en/Home.md", "en home\n");
  v.page_file("ja/Plugins/Canvas.md", "ja\n");
  v.page_file("ja/ホーム.md", "ja home\n");
  v.page_file("ja/Plugins/Canvas things.md", "other\n");
  v.page_file("no/Canvas.md", "no\n");
  // Types the keys into an app started on the file at the given path, and returns the file finally
  // open with the row that was selected just before the search closed.
  auto opened = [&](const std::string& start, std::string_view keys) {
    AppOptions o = v.options("");
    // Finds the start by path because the name Canvas belongs to three files. The path has to go
    // into the options too, so the app knows which of them it shows.
    for (const auto& p : o.pages)
      if (p.path == start) o.page_name = p.page_name, o.page_path = p.path;
    ViewApp app = make_app(std::move(o));
    std::vector<std::string> shown;
    for (const tui::Key& k : skav::testing::decode_keys(keys)) {
      handle_key(app, k);
      // The closing Enter ends the search, so its frame has no result rows; the rows from the last
      // frame with the search open are kept instead.
      if (app.search_active) shown = frame(app, 100, 30).lines();
    }
    std::string first_row;
    for (const std::string& row : shown)
      if (row.find("▶ ") != std::string::npos) first_row = row;
    return std::make_pair(app.page_file.value_or(""), first_row);
  };
  struct Case {
    std::string start, keys, file, selected;
  };
  // From ja/ホーム.md the rows are Canvas (ja), Canvas (no), Canvas things, Canvas (en). One Down
  // therefore opens the copy in no, two open Canvas things and three open the copy in en.
  const std::vector<Case> cases = {
      {"ja/ホーム.md", "/canvas\r", "ja/Plugins/Canvas.md", "▶ Canvas  (ja/Plugins/)"},
      {"en/Home.md", "/canvas\r", "en/Plugins/Canvas.md", "▶ Canvas  (en/Plugins/)"},
      {"no/Canvas.md", "/canvas\r", "no/Canvas.md", "▶ Canvas  (no/)"},
      // The second Canvas row is the next nearest; the third row is the
      // other name, in its place.
      {"ja/ホーム.md", "/canvas\x1b[B\r", "no/Canvas.md", "▶ Canvas  (no/)"},
      {"ja/ホーム.md", "/canvas\x1b[B\x1b[B\x1b[B\r", "en/Plugins/Canvas.md", "▶ Canvas  (en/Plugins/)"},
      {"ja/ホーム.md", "/canvas\x1b[B\x1b[B\r", "ja/Plugins/Canvas things.md", "▶ Canvas things"},
  };
  for (const Case& c : cases) {
    // Compares the file opened with the row shown, so a row that names one copy and opens another
    // fails.
    const auto [file, row] = opened(c.start, c.keys);
    EXPECT_EQ(file, c.file) << c.start << " " << c.keys;
    EXPECT_NE(row.find(c.selected), std::string::npos) << c.start << " " << c.keys << ": " << row;
  }
}

// Matching lower-cases both sides and doesn't fold further, so ß and "ss" stay different.
TEST(PageSearch, MatchesByLowerCasedSubstringInPageOrder) {
  const std::vector<scanner::PageEntry> pages = {{"Straße", "a"}, {"STRASSE", "b"}, {"İstanbul", "c"}, {"Other", "d"}};
  auto names = [&](std::string_view q) {
    std::vector<std::string> out;
    for (std::size_t i : page_search_matches(q, pages)) out.push_back(pages[i].page_name);
    return out;
  };
  // An empty query is a substring of each name, so the whole list comes back.
  EXPECT_EQ(names("").size(), 4u);
  // "STRA" becomes "stra", which starts both "straße" and "strasse"; "ße" below is found in the
  // first alone.
  EXPECT_EQ(names("STRA"), (std::vector<std::string>{"Straße", "STRASSE"}));
  EXPECT_EQ(names("ße"), (std::vector<std::string>{"Straße"}));
  // The capital dotted İ lower-cases to two code points, an i and a combining dot above, so the
  // query is written with both.
  EXPECT_EQ(names("i̇st"), (std::vector<std::string>{"İstanbul"}));
  EXPECT_TRUE(names("zz").empty());
}

}  // namespace
}  // namespace skav::view
