// The context pane: a card for every visible link, previewing the linked
// page, laid out round the focused card when there is one.
#include <algorithm>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "scanner/frontmatter.hpp"
#include "tui/widgets.hpp"
#include "view/app.hpp"
#include "view/palette.hpp"

namespace skav::view {

namespace {

using tui::Buffer;
using tui::Rect;
using tui::Style;

// The lines the page's frontmatter block takes up, 0 when it has none.
std::size_t frontmatter_lines(const std::vector<std::string>& lines) {
  std::string head;
  // Joins only the first lines, enough for the search without copying a long page. The newlines go
  // back in because split_lines took them out.
  for (std::size_t i = 0; i < lines.size() && i < kPreviewLines * 8; ++i) head += lines[i] + '\n';
  const auto block = scanner::find_frontmatter(head);
  if (!block) return 0;
  // Turns a byte position into a line count: two newlines before the block's end make 3 lines.
  return static_cast<std::size_t>(
             std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(block->block_end), '\n')) +
         1;
}

// Kept by page name, or by "/" and the file for a name several files
// share (no page name holds a "/").
const std::vector<std::string>& preview_of(ViewApp& app, const LinkEntry& link) {
  const std::string key = link.file ? "/" + *link.file : link.target;
  // A stored preview is used without reading the file again, until replace_pages drops it.
  auto found = app.preview_cache.find(key);
  if (found != app.preview_cache.end()) return found->second;
  std::vector<std::string> lines = read_page_lines(app.vault_root, link.file ? link.file : page_path(app, link.target));
  // The card shows what the page says, not its metadata block.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(frontmatter_lines(lines)));
  while (!lines.empty() && text::trim_white_space(lines.front()).empty()) lines.erase(lines.begin());
  // Cut last, so that metadata and leading blank lines don't use up the preview. A page that could
  // not be read is stored as an empty preview.
  if (lines.size() > kPreviewLines) lines.resize(kPreviewLines);
  return app.preview_cache.emplace(key, std::move(lines)).first->second;
}

std::string title_of(const ContextCard& card) { return fmt::format("[{}] {}", card.number, card.target); }

// A card that is not focused: title, exactly context_lines preview lines,
// then a rule, wrapped and cut at the rectangle's bottom.
void render_card(const ViewApp& app, Buffer& buf, Rect r, const ContextCard& card) {
  if (r.height == 0) return;
  const bool colored = app.color_level != tui::ColorLevel::None;
  std::vector<tui::Line> lines;
  const Style title_style = colored ? Style{}.with_fg(card.color).with(tui::kBold) : Style{};
  // The dead link is named in words, so it can be told apart without colour.
  lines.push_back({{card.dead ? title_of(card) + " (dead link)" : title_of(card), title_style}});
  // A short preview is padded with empty lines, so that the card has the height
  // build_context_cards gives it: with 6 context lines, 1 + 6 + 1 = 8 rows.
  for (std::size_t i = 0; i < app.context_lines; ++i)
    lines.push_back({{i < card.preview.size() ? card.preview[i] : std::string(), {}}});
  std::string rule;
  for (std::uint16_t i = 0; i < r.width; ++i) rule += colored ? "─" : "-";
  lines.push_back({{std::move(rule), {}}});
  tui::draw_paragraph(buf, r, lines, {.wrap = true});
}

// The title sits in the border here, and the preview is not padded, as the box already marks the
// card's extent.
void render_focused(const ViewApp& app, Buffer& buf, Rect r, const ContextCard& card) {
  const Style border = app.color_level != tui::ColorLevel::None ? Style{}.with_fg(card.color) : Style{};
  const Rect inner = tui::draw_block(buf, r, title_of(card), border);
  std::vector<tui::Line> lines;
  for (const std::string& l : card.preview) lines.push_back({{l, {}}});
  tui::draw_paragraph(buf, inner, lines, {.wrap = true});
}

void more_line(Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::string_view arrow, std::size_t k) {
  // A card may already have been drawn on this row, so it is wiped before the shorter text goes
  // in.
  buf.clear({x, y, w, 1});
  buf.set_string(x, y, fmt::format("{} {} more", arrow, k), Style{}.with(tui::kDim), w);
}

// Cards from `first` on, stacked downwards from row `c` while two rows
// remain; the "more" line when some did not fit.
void stack_down(ViewApp& app, Buffer& buf, Rect r, const std::vector<ContextCard>& cards, std::size_t first,
                std::uint32_t c) {
  std::size_t drawn = first;
  // In 20 rows, cards of height 8 start at rows 0, 8 and 16, the third cut to 4. A single row left
  // over is not used for a card.
  for (; drawn < cards.size() && r.height >= c + 2; ++drawn) {
    const auto ch = static_cast<std::uint16_t>(std::min<std::uint32_t>(r.height - c, cards[drawn].height));
    // Records the screen row of the card's title, where draw_gutter ends the link's connector.
    app.card_rows[cards[drawn].number] = static_cast<std::uint16_t>(r.y + c);
    render_card(app, buf, {r.x, static_cast<std::uint16_t>(r.y + c), r.width, ch}, cards[drawn]);
    c += ch;
    if (c >= r.height) {
      // The break skips the loop's own increment; without this the card just drawn would be
      // counted among the hidden ones.
      ++drawn;
      break;
    }
  }
  if (drawn < cards.size() && r.height != 0)
    more_line(buf, r.x, static_cast<std::uint16_t>(r.bottom() - 1), r.width, "↓", cards.size() - drawn);
}

}  // namespace

// Makes one card per visible link in the same order, so a focus position designates the same link
// here as in the page text. `height` must be that of the rectangle the cards are drawn in.
std::vector<ContextCard> build_context_cards(ViewApp& app, std::uint16_t height) {
  std::vector<ContextCard> cards;
  const std::vector<std::size_t> visible = visible_links(app);
  for (std::size_t p = 0; p < visible.size(); ++p) {
    const LinkEntry& link = app.links[visible[p]];
    ContextCard card{.target = link.target, .preview = {}, .number = link.number, .dead = link.dead};
    card.focused = app.focus && *app.focus == p;
    // The focused card aims at four fifths of the pane: height 40 gives 32 - 3 = 29 preview lines.
    // The sum is done in int so that a height of 3 gives -1, raised to 1, rather than a huge
    // unsigned number.
    const std::size_t budget =
        card.focused ? std::size_t(std::max(int{height} * 4 / 5 - 3, 1)) : std::size_t{app.context_lines};
    // No file is read for a dead link; its card keeps the full height with an empty preview.
    if (link.dead) {
      card.color = dead_color(app.color_level);
    } else {
      const auto& lines = preview_of(app, link);
      card.preview.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(budget, lines.size())));
      card.color = palette_color(app.color_level, link.number);
    }
    // Title and rule, or the two borders, take 2 rows and the focused card gets one more, so 29
    // lines make 32 rows.
    card.height = static_cast<std::uint16_t>(std::min<std::size_t>(budget + 2 + (card.focused ? 1 : 0), 0xFFFF));
    cards.push_back(std::move(card));
  }
  return cards;
}

void render_context_cards(ViewApp& app, Buffer& buf, Rect r, const std::vector<ContextCard>& cards) {
  const auto f = std::find_if(cards.begin(), cards.end(), [](const ContextCard& c) { return c.focused; });
  if (f == cards.end()) {
    stack_down(app, buf, r, cards, 0, 0);
    return;
  }
  const auto fi = static_cast<std::size_t>(f - cards.begin());
  const std::uint16_t fh = std::min(r.height, f->height);
  const std::uint32_t rest = r.height - fh;
  // The focused card sits in the middle: 40 rows less a card of 32 leave 8, of which 4 go above
  // it.
  const std::uint32_t top = rest / 2;
  if (fi > 0 && rest >= 2) {
    std::uint32_t c = top;
    std::size_t drawn = 0;
    // Goes upwards from the card next to the focused one, so that the nearest links get the space
    // first. The test before the decrement keeps the unsigned index from passing below 0.
    for (std::size_t i = fi; i-- > 0;) {
      const std::uint32_t available = c;
      const std::uint32_t ch = std::min<std::uint32_t>(c, cards[i].height);
      c -= ch;
      app.card_rows[cards[i].number] = static_cast<std::uint16_t>(r.y + c);
      render_card(app, buf, {r.x, static_cast<std::uint16_t>(r.y + c), r.width, static_cast<std::uint16_t>(ch)},
                  cards[i]);
      ++drawn;
      // This card took all the rows that were left. With 4 rows above and a card of height 8, it
      // is drawn in 4 rows from the pane's top and the loop ends.
      if (cards[i].height >= available) break;
    }
    if (drawn < fi) more_line(buf, r.x, r.y, r.width, "↑", fi - drawn);
  }
  // Recorded even when the box is too low to be drawn, so the connector still has a row to aim at.
  app.card_rows[f->number] = static_cast<std::uint16_t>(r.y + top);
  if (fh >= 2) render_focused(app, buf, {r.x, static_cast<std::uint16_t>(r.y + top), r.width, fh}, *f);
  stack_down(app, buf, r, cards, fi + 1, top + fh);
}

}  // namespace skav::view
