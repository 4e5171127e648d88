// One frame of the viewer: the panes, the page text, the gutter, the
// context pane, the status line and the overlays.
#include <algorithm>

#include <fmt/format.h>

#include "tui/layout.hpp"
#include "view/app.hpp"
#include "view/palette.hpp"
#include "view/state_internal.hpp"

namespace skav::view {

namespace {

using tui::Buffer;
using tui::Constraint;
using tui::Direction;
using tui::Rect;
using tui::Style;

// A width of 59 shows the page alone; from 60 on, the gutter and the context pane join it.
constexpr std::uint16_t kSinglePaneBelow = 60;

// Display text only: changing a line here changes no key. Each entry takes one row of the help
// box.
const char* const kHelp[] = {
    " Scroll mode",
    "   j / ↓         Scroll main pane down one line",
    "   k / ↑         Scroll main pane up one line",
    "   Ctrl-d        Scroll main pane down half a page",
    "   Ctrl-u        Scroll main pane up half a page",
    "   g             Go to top of current note",
    "   G             Go to bottom of current note",
    "   Tab           Enter focused-link mode on first visible link",
    "   1-9           Follow the link with that number",
    "",
    " Focused-link mode",
    "   j / k         Cycle focus to next/previous wikilink",
    "   Enter         Navigate to focused link's target page",
    "   Tab           Exit focused-link mode; return to scroll mode",
    "",
    " Any mode",
    "   [             Navigate backward in session history",
    "   ]             Navigate forward in session history",
    "   Ctrl-R        Toggle context pane overlay (single-pane mode)",
    "   /             Open page search",
    "   ?             Show/hide this help overlay",
    "   q / Ctrl-C    Quit skav view",
};

bool colored(const ViewApp& app) { return app.color_level != tui::ColorLevel::None; }

Style bold_reversed() { return Style{}.with(tui::kBold | tui::kReversed); }
Style dim() { return Style{}.with(tui::kDim); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// One unwrapped line of text cut at the rectangle's width.
void put_line(Buffer& buf, Rect r, std::uint16_t row, std::string_view text, const Style& style = {}) {
  // Rows past the bottom are dropped quietly, so callers can go on counting rows without checking
  // the height themselves.
  if (row >= r.height || r.width == 0) return;
  buf.set_string(r.x, static_cast<std::uint16_t>(r.y + row), text, style, r.width);
}

tui::Line plain(std::string text, Style style = {}) { return {tui::Span{std::move(text), style}}; }

// The focused link: its index in `links`, when the focus designates one.
std::optional<std::size_t> focused_link(const ViewApp& app, const std::vector<std::size_t>& visible) {
  // The focus can point past the list once fewer links are visible; it then designates nothing,
  // but is not cleared.
  if (!app.focus || *app.focus >= visible.size()) return std::nullopt;
  return visible[*app.focus];
}

void draw_text(ViewApp& app, Buffer& buf, Rect body, std::optional<std::size_t> focused) {
  // With no lines there is no line to look up below, and row_starts holds just its closing entry.
  if (body.empty() || app.styled_lines.empty()) return;
  // The raw line holding the first row shown.
  auto it = std::upper_bound(app.row_starts.begin(), app.row_starts.end(), app.scroll);
  std::size_t line = static_cast<std::size_t>(it - app.row_starts.begin()) - 1;
  std::size_t skip = app.scroll - app.row_starts[line];
  std::uint16_t y = body.y;
  for (; line < app.styled_lines.size() && y < body.bottom(); ++line) {
    const tui::Line* shown = &app.styled_lines[line];
    tui::Line marked;
    if (focused && app.links[*focused].line == line) {
      const LinkEntry& link = app.links[*focused];
      // The mark goes on a copy, so the stored line stays clean for the frames after the focus has
      // moved on.
      marked = *shown;
      tui::Span& span = marked[link.marker_span];
      if (colored(app)) {
        span.style = span.style.with(tui::kBold | tui::kReversed);
      } else {
        // Without colour the brackets alone show the focus, so the span's style is dropped.
        span.text = ">" + span.text + "<";
        span.style = {};
      }
      shown = &marked;
    }
    for (const tui::Row& row : tui::wrap_rows(*shown, body.width, skip, body.bottom() - y)) {
      if (y >= body.bottom()) break;
      tui::draw_row(buf, body.x, y++, body.width, row);
    }
    // Only the top line can start in its middle; those after it begin with their first row.
    skip = 0;
  }
}

void draw_backlinks(ViewApp& app, Buffer& buf, Rect r) {
  const std::vector<BacklinkEntry>& entries = backlinks_of(app, app.page_name);
  if (entries.empty() || r.empty()) return;
  // Sorts a copy, since the entries belong to the app's stored table. The sort is stable, so
  // several links from one source keep their order.
  std::vector<BacklinkEntry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const BacklinkEntry& a, const BacklinkEntry& b) { return a.source < b.source; });
  const std::size_t b = sorted.size();
  std::uint16_t row = 0;
  put_line(buf, r, row++, fmt::format(" ← {} backlink{} ", b, b == 1 ? "" : "s"), bold_reversed());
  for (std::size_t i = 0; i < std::min<std::size_t>(b, 5); ++i) {
    const BacklinkEntry& e = sorted[i];
    put_line(buf, r, row++,
             e.line == 0 ? fmt::format("  ← {}", e.source) : fmt::format("  ← {}  · {}", e.source, e.line));
  }
  if (b > 5) put_line(buf, r, row, fmt::format("  ↓ {} more", b - 5), dim());
}

// Must count exactly what draw_backlinks draws: 8 backlinks take the heading, 5 entries and "3
// more", 7 rows together; none take no row at all.
std::uint16_t backlink_rows(ViewApp& app) {
  const std::size_t b = backlinks_of(app, app.page_name).size();
  if (b == 0) return 0;
  return static_cast<std::uint16_t>(1 + std::min<std::size_t>(b, 5) + (b > 5 ? 1 : 0));
}

void draw_gutter(ViewApp& app, Buffer& buf, const std::vector<std::size_t>& visible,
                 std::optional<std::size_t> focused) {
  const Rect g = app.gutter_rect;
  const bool c = colored(app);
  for (std::uint16_t y = g.y; y < g.bottom(); ++y) buf.set_string(g.x, y, c ? " │ " : "|||", {}, g.width);
  auto connect = [&](std::size_t index) {
    const LinkEntry& link = app.links[index];
    const auto main_row = app.link_rows.find(link.number);
    const auto card_row = app.card_rows.find(link.number);
    // A link whose card did not fit, or that has no row this frame, gets no connector.
    if (main_row == app.link_rows.end() || card_row == app.card_rows.end()) return;
    // The connector is a single mark halfway between the two: a link on row 10 and its card on row
    // 20 meet at row 15.
    const int row = (int{main_row->second} + int{card_row->second}) / 2;
    if (row < g.y || row >= g.bottom()) return;
    // Heavy for the focused link, and also where link and card are level. An empty `focused`
    // equals no index.
    const bool strong = focused == index || main_row->second == card_row->second;
    const char* text = strong ? (c ? "═══" : "===") : (c ? "───" : "---");
    buf.set_string(g.x, static_cast<std::uint16_t>(row), text,
                   Style{}.with_fg(palette_color(app.color_level, link.number)), g.width);
  };
  // The focused link is left out here so that it can be drawn last.
  for (std::size_t index : visible)
    if (index != focused) connect(index);
  // The focused connector wins a shared row.
  if (focused) connect(*focused);
}

void draw_status(ViewApp& app, Buffer& buf, const std::vector<std::size_t>& visible) {
  std::string focus_part;
  if (app.focus) {
    // A focus past the visible links still shows its number, with an empty name. The number is the
    // position among the visible links counted from 1, not the link's own.
    const std::string target = *app.focus < visible.size() ? app.links[visible[*app.focus]].target : "";
    focus_part = fmt::format(" │ [{}] {}", *app.focus + 1, target);
  }
  const std::string message = app.status_message.value_or("j/k scroll  Tab focus  ?");
  const std::string line =
      fmt::format(" skav view │ {} │{} {} links │ {}", app.page_name, focus_part, app.links.size(), message);
  tui::draw_paragraph(buf, app.status_rect, {plain(line)}, {.style = Style{}.with(tui::kReversed)});
}

void draw_search(ViewApp& app, Buffer& buf, Rect full) {
  const Rect area = tui::centered_rect(70, 80, full);
  buf.clear(area);
  const Rect inner = tui::draw_block(buf, area, " skav view — page search (↑↓/j/k select  Enter open  Esc cancel) ");
  // The input line needs the first row and the list begins at the third, so below two rows nothing
  // is drawn; the subtraction of 2 further down relies on this.
  if (inner.height < 2 || !app.search_query) return;
  put_line(buf, inner, 0, "> " + *app.search_query, Style{}.with(tui::kBold));
  if (inner.height >= 3) put_line(buf, inner, 1, repeat("─", inner.width), dim());
  const Rect list{inner.x, static_cast<std::uint16_t>(inner.y + 2), inner.width,
                  static_cast<std::uint16_t>(inner.height - 2)};
  if (list.height == 0) return;
  // `search_selected` is a position in this list, not in `app.pages`, so opening the selection
  // must go through the same order.
  const auto matches = page_search_rows(app);
  if (matches.empty()) {
    put_line(buf, list, 0, "(no matches)", dim());
    return;
  }
  // The selection stays in sight even when the list has fewer rows than
  // the selection window.
  std::size_t first = app.search_scroll;
  // With 10 rows, scroll 0 and selection 12, drawing starts at 12 - 10 + 1 = 3, which puts the
  // selection on the last row. The stored scroll position is not changed.
  if (app.search_selected >= first + list.height) first = app.search_selected - list.height + 1;
  for (std::uint16_t row = 0; row < list.height && first + row < matches.size(); ++row) {
    const std::size_t i = first + row;
    const scanner::PageEntry& entry = app.pages[matches[i]];
    std::string name = entry.page_name;
    // Files that share a name are told apart by their folder.
    if (app.shared_files && app.shared_files->shared(entry.page_name)) {
      const std::size_t slash = entry.path.rfind('/');
      // "notes/a.md" is shown with "(notes/)", and a file at the top of the vault with "(/)".
      name += slash == std::string::npos ? std::string("  (/)") : "  (" + entry.path.substr(0, slash) + "/)";
    }
    if (i == app.search_selected) put_line(buf, list, row, "▶ " + name, bold_reversed());
    else put_line(buf, list, row, "  " + name);
  }
}

void draw_help(Buffer& buf, Rect full) {
  const Rect area = tui::centered_rect(72, 80, full);
  buf.clear(area);
  const Rect inner = tui::draw_block(buf, area, " Key Bindings — skav view ");
  std::uint16_t row = 0;
  for (const char* line : kHelp) put_line(buf, inner, row++, line);
}

}  // namespace

// Works out the rectangles, then the wrapping, then the visible links, and only then draws,
// because the later steps read the sizes and rows that the earlier ones store in the app.
void draw(ViewApp& app, Buffer& buf) {
  const auto started = std::chrono::steady_clock::now();
  const Rect full = buf.area();
  const auto outer = tui::split(full, Direction::Vertical, {Constraint::fill(), Constraint::length(1)});
  app.status_rect = outer[1];
  const Rect main_area = outer[0];
  if (main_area.width < kSinglePaneBelow) {
    app.single_pane = true;
    app.main_rect = main_area;
    // Empty rectangles, so none from an earlier, wider frame remain in use.
    app.gutter_rect = app.context_rect = {};
  } else {
    app.single_pane = false;
    // The gutter's 3 columns match the three-character marks of draw_gutter.
    const auto panes = tui::split(main_area, Direction::Horizontal,
                                  {Constraint::percentage(app.main_width), Constraint::length(3), Constraint::fill()});
    app.main_rect = panes[0];
    app.gutter_rect = panes[1];
    app.context_rect = panes[2];
  }
  const auto main_parts = tui::split(app.main_rect, Direction::Vertical, {Constraint::length(1), Constraint::fill()});
  const Rect header = main_parts[0], body = main_parts[1];
  // This and the wrapping come before the scroll is cut, as max_scroll needs both; visible_links
  // then reads all three. A resize can therefore not leave the scroll past the end.
  app.viewport_height = body.height;
  ensure_layout(app, body.width);
  app.scroll = std::min(app.scroll, max_scroll(app));

  const std::vector<std::size_t> visible = visible_links(app);
  const std::optional<std::size_t> focused = focused_link(app, visible);
  // Rebuilt each frame, since scrolling moves the links to other screen rows.
  app.link_rows.clear();
  for (std::size_t i : visible)
    app.link_rows[app.links[i].number] = static_cast<std::uint16_t>(body.y + (app.link_display_rows[i] - app.scroll));

  tui::draw_paragraph(buf, header, {plain(" " + app.page_name + " ")}, {.style = bold_reversed()});
  draw_text(app, buf, body, focused);

  if (!app.single_pane && !app.context_rect.empty()) {
    // Cards that no longer fit must not keep a row from the last frame, or the gutter would join
    // links to them.
    app.card_rows.clear();
    const Rect c = app.context_rect;
    const std::uint16_t d = backlink_rows(app);
    // The backlinks get their rows first and the cards the rest: 30 rows with 7 for backlinks
    // leave 23. If the pane is too low for the backlinks, the cards get 0 rather than a wrapped
    // number.
    const auto cards_h = static_cast<std::uint16_t>(c.height > d ? c.height - d : 0);
    render_context_cards(app, buf, {c.x, c.y, c.width, cards_h}, build_context_cards(app, cards_h));
    if (d != 0)
      draw_backlinks(
          app, buf,
          {c.x, static_cast<std::uint16_t>(c.y + cards_h), c.width, static_cast<std::uint16_t>(c.height - cards_h)});
  }
  // Comes after the cards, whose rows are stored as they are drawn.
  if (!app.single_pane && !app.gutter_rect.empty()) draw_gutter(app, buf, visible, focused);
  draw_status(app, buf, visible);

  // The overlay builds its cards anew for its own height, as the focused card's size depends on
  // it. It stores card rows too, but the gutter of this frame is already drawn.
  if (app.show_context_overlay) {
    const Rect area = tui::centered_rect(80, 90, full);
    buf.clear(area);
    const Rect inner = tui::draw_block(buf, area, " Context pane ");
    render_context_cards(app, buf, inner, build_context_cards(app, inner.height));
  }
  // Later boxes cover earlier ones, so the search lies above the help, and both above the context
  // overlay.
  if (app.show_help) draw_help(buf, full);
  if (app.search_active) draw_search(app, buf, full);

  // Added after the drawing, so that the time covers the whole frame. push_debug drops the line
  // when debug output is off.
  push_debug(
      app,
      fmt::format(
          "[skav view] render  total_ms={}",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
}

}  // namespace skav::view
