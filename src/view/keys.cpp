// The viewer's keys, by mode: the page search overlay, the help overlay,
// then scroll mode and focused-link mode.
#include <algorithm>

#include "base/text/utf8.hpp"
#include "view/app.hpp"

namespace skav::view {

namespace {

using tui::Key;
using tui::KeyCode;

// Looks at the character alone and ignores modifiers, so a key with ctrl set matches too: in
// page_key, Ctrl+j scrolls just as j does.
bool is_char(const Key& k, char32_t c) { return k.code == KeyCode::Char && k.ch == c; }
bool is_ctrl(const Key& k, char32_t c) { return is_char(k, c) && k.ctrl; }

// Never 0, so that Ctrl+d and Ctrl+u still move when the viewport is 0 or 1 rows high; 9 rows give
// 4.
std::size_t half_page(const ViewApp& app) { return std::max<std::size_t>(app.viewport_height / 2, 1); }

// Brings the selection back below n, then moves the window by the least that shows it: the
// selected row ends up within the kSearchWindow rows from search_scroll on. Going one row past the
// bottom raises search_scroll by one.
void select_window(ViewApp& app, std::size_t n) {
  if (n == 0) {
    app.search_selected = app.search_scroll = 0;
    return;
  }
  app.search_selected = std::min(app.search_selected, n - 1);
  if (app.search_selected < app.search_scroll) app.search_scroll = app.search_selected;
  else if (app.search_selected >= app.search_scroll + kSearchWindow)
    app.search_scroll = app.search_selected - (kSearchWindow - 1);
}

// Removes one whole character, not one byte, so the query stays valid UTF-8. For "aé" (61 C3 A9),
// i goes from 2 back over A9 to the lead byte at 1, and "a" is left.
void pop_code_point(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  while (i > 0 && text::is_continuation(static_cast<unsigned char>(s[i]))) --i;
  s.erase(i);
}

// Leaves search_selected and search_scroll as they are; page_key sets both to 0 when "/" opens the
// search again.
void close_search(ViewApp& app) {
  app.search_active = false;
  app.search_query.reset();
}

void search_key(ViewApp& app, const Key& k) {
  if (is_ctrl(k, 'c')) {
    app.should_quit = true;
  } else if (k.code == KeyCode::Esc || is_char(k, 'q')) {
    // With no page selected, leaving the search ends the viewer instead of closing the overlay.
    if (no_page_selected(app)) app.should_quit = true;
    else close_search(app);
  } else if (k.code == KeyCode::Enter) {
    const auto rows = page_search_rows(app);
    // With no matches the selection is 0 and there are 0 rows, so Enter does nothing and the
    // overlay stays open.
    if (app.search_selected >= rows.size()) return;
    // A copy, not a reference into app.pages: navigate_to receives the whole app along with this
    // name and path.
    const scanner::PageEntry chosen = app.pages[rows[app.search_selected]];
    close_search(app);
    // Each file of a shared name has its row: the one chosen opens.
    const bool other_file =
        app.shared_files && app.shared_files->shared(chosen.page_name) && chosen.path != app.page_file;
    // Choosing the page already shown only closes the search.
    if (chosen.page_name != app.page_name || other_file) navigate_to(app, chosen.page_name, chosen.path);
  } else if (k.code == KeyCode::Backspace) {
    if (app.search_query) pop_code_point(*app.search_query);
    // A changed query gives another list of matches, so the selection goes back to the first row.
    app.search_selected = app.search_scroll = 0;
  } else if (k.code == KeyCode::Up || is_ctrl(k, 'k')) {
    if (app.search_selected > 0) --app.search_selected;
    select_window(app, page_search_matches(app.search_query.value_or(""), app.pages).size());
  } else if (k.code == KeyCode::Down || is_ctrl(k, 'j')) {
    const std::size_t n = page_search_matches(app.search_query.value_or(""), app.pages).size();
    // Without this return, n - 1 would wrap around to the largest size and the clamp below would
    // hold nothing back.
    if (n == 0) return;
    app.search_selected = std::min(app.search_selected + 1, n - 1);
    select_window(app, n);
  } else if (k.code == KeyCode::Char && !k.ctrl) {
    // The search can be active without a query; the other branches count that as an empty one, and
    // the first typed character creates it.
    if (!app.search_query) app.search_query = std::string();
    text::append_utf8(*app.search_query, k.ch);
    app.search_selected = app.search_scroll = 0;
  }
}

void help_key(ViewApp& app, const Key& k) {
  // Keys other than these four do nothing while the help is shown.
  if (k.code == KeyCode::Esc || is_char(k, '?')) app.show_help = false;
  else if (is_char(k, 'q') || is_ctrl(k, 'c')) app.should_quit = true;
}

// A live link to a page opens it; an attachment is no page to show.
void follow(ViewApp& app, const LinkEntry& link) {
  if (link.dead) app.status_message = std::string(kDeadLinkMessage);
  else if (link.attachment) app.status_message = std::string(kAttachmentMessage);
  else navigate_to(app, link.target, link.file);
}

void follow_focused(ViewApp& app) {
  // The focus is an index into this list, whose items are in turn indices into app.links. The list
  // is worked out anew here, so a focus beyond its present end is ignored.
  const auto visible = visible_links(app);
  if (!app.focus || *app.focus >= visible.size()) return;
  follow(app, app.links[visible[*app.focus]]);
}

// A digit follows the link whose marker shows that number.
void follow_number(ViewApp& app, std::uint32_t number) {
  // Link numbers run on past 9, but page_key passes one digit only, so link 10 is followed through
  // the focus and Enter.
  for (const LinkEntry& link : app.links) {
    if (link.number != number) continue;
    follow(app, link);
    return;
  }
}

void page_key(ViewApp& app, const Key& k) {
  // Decides whether j and k scroll the page or move the focus between visible links.
  const bool focused = app.focus.has_value();
  if (k.code == KeyCode::Esc) {
    app.show_context_overlay = false;
  } else if (is_ctrl(k, 'c') || is_char(k, 'q')) {
    app.should_quit = true;
  } else if (is_char(k, '/')) {
    app.search_active = true;
    app.search_query = std::string();
    app.search_selected = app.search_scroll = 0;
  } else if (is_char(k, '?')) {
    app.show_help = true;
  } else if (is_char(k, 'g')) {
    app.scroll = 0;
  } else if (is_char(k, 'G')) {
    // The layout has to be there before max_scroll is asked for the end; a wrap width of 0 falls
    // back on the width of the main area.
    ensure_layout(app, app.wrap_width != 0 ? app.wrap_width : app.main_rect.width);
    app.scroll = max_scroll(app);
  } else if (is_char(k, '[')) {
    history_back(app);
  } else if (is_char(k, ']')) {
    history_forward(app);
  } else if (is_char(k, 'j') || k.code == KeyCode::Down) {
    if (!focused) {
      // Stops at SIZE_MAX, since one more step would wrap around to the top of the page.
      if (app.scroll < SIZE_MAX) ++app.scroll;
    } else {
      // With 3 visible links the focus stops at 2; with none it becomes 0, as n - 1 would wrap
      // around.
      const std::size_t n = visible_links(app).size();
      *app.focus = std::min(*app.focus + 1, n == 0 ? 0 : n - 1);
    }
  } else if (is_char(k, 'k') || k.code == KeyCode::Up) {
    if (!focused) {
      if (app.scroll > 0) --app.scroll;
    } else if (*app.focus > 0) {
      --*app.focus;
    }
  } else if (is_ctrl(k, 'd')) {
    const std::size_t h = half_page(app);
    // Compares before adding, so the sum cannot overflow.
    app.scroll = app.scroll > SIZE_MAX - h ? SIZE_MAX : app.scroll + h;
  } else if (is_ctrl(k, 'u')) {
    const std::size_t h = half_page(app);
    // From scroll 3 with a half page of 5 this gives 0, not a wrapped difference.
    app.scroll = app.scroll > h ? app.scroll - h : 0;
  } else if (is_ctrl(k, 'r')) {
    app.show_context_overlay = !app.show_context_overlay;
  } else if (k.code == KeyCode::Tab) {
    // Tab switches link focus on and off. It starts at 0 even when no link is visible;
    // follow_focused checks for that.
    if (focused) app.focus.reset();
    else app.focus = 0;
  } else if (k.code == KeyCode::Enter) {
    if (focused) follow_focused(app);
  } else if (k.code == KeyCode::Char && !k.ctrl && k.ch >= '1' && k.ch <= '9') {
    follow_number(app, static_cast<std::uint32_t>(k.ch - '0'));
  }
}

}  // namespace

void handle_key(ViewApp& app, const Key& key) {
  // Comes before the Alt check, so any key at all clears the last message.
  app.status_message.reset();
  // Alt combinations have no meaning here.
  if (key.alt) return;
  // The search takes the keys first, even if the help is marked as shown too.
  if (app.search_active) search_key(app, key);
  else if (app.show_help) help_key(app, key);
  else page_key(app, key);
}

}  // namespace skav::view
