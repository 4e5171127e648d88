/*
 * Turns the raw lines of a page into styled lines in which each wikilink is followed by its
 * numbered marker, and lists those links. For each line, layout takes the spans parse_wikilinks
 * finds, drops those outside the prose, resolves the rest and cuts the line into text, link and
 * marker spans. Code blocks and frontmatter can run over several lines, so prose and tables are
 * looked up in the joined page text, to which Prose maps a line and byte offset.
 */
#include "view/link_map.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "scanner/page.hpp"
#include "view/palette.hpp"

namespace skav::view {

// The search goes on after each "]]", so spans come out in order and never overlap; layout's
// cursor relies on that.
std::vector<WikilinkSpan> parse_wikilinks(std::string_view line) {
  std::vector<WikilinkSpan> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = line.find("[[", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view inner = line.substr(open + 2, close - open - 2);
    const std::size_t bar = inner.find('|');
    // In "[[Page\|alias]]" the bar is at 5 and the backslash at 4. The target keeps its backslash
    // here, because only layout can tell whether the link is in a table.
    const bool escaped = bar != std::string_view::npos && bar > 0 && inner[bar - 1] == '\\';
    // Keeps the "#" or "^" part, which tells "[[#Heading]]" from "[[|alias]]": both have an empty
    // target, but only the first leads to the page itself.
    const std::string_view whole = text::trim_white_space(inner.substr(0, bar));
    // Each cut shortens what the last one left: "A#B|c" becomes "A#B", then "A". A missing
    // character gives npos and cuts nothing.
    for (char cut : {'|', '#', '^'}) inner = inner.substr(0, inner.find(cut));
    const std::string_view target = text::trim_white_space(inner);
    const bool own = target.empty() && !whole.empty() && (whole.front() == '#' || whole.front() == '^');
    out.push_back({open, close + 2, std::string(target), own, escaped});
    pos = close + 2;
  }
  return out;
}

std::string marker_text(std::uint32_t n, bool dead) { return fmt::format("{}[{}]", dead ? "!" : "", n); }

namespace {

// Where each line starts in the page text, and the page's prose: a link
// in code or frontmatter is text, as `links` counts it.
struct Prose {
  // Offsets into text, counting the newline added to each line: "ab" and "c" start at 0 and 3.
  std::vector<std::size_t> line_starts;
  std::vector<scanner::ByteRange> ranges;
  std::string text;
  std::optional<std::vector<scanner::ByteRange>> tables;  // found on first need

  explicit Prose(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      line_starts.push_back(text.size());
      text += l;
      text += '\n';
    }
    ranges = scanner::prose_ranges(text);
  }

  // Needs sorted ranges that do not overlap, each without its end. The search finds the first
  // range ending after the offset, which must also start at or before it: with 0-5 and 9-12,
  // offset 5 finds the second range and is in neither.
  static bool within(const std::vector<scanner::ByteRange>& ranges, std::size_t at) {
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), at,
                                     [](std::size_t v, const scanner::ByteRange& r) { return v < r.second; });
    return it != ranges.end() && it->first <= at;
  }
  bool holds(std::size_t line, std::size_t offset) const { return within(ranges, line_starts[line] + offset); }
  bool in_table(std::size_t line, std::size_t offset) {
    if (!tables) tables = scanner::table_ranges(text);
    return within(*tables, line_starts[line] + offset);
  }
};

}  // namespace

LinkMapLayout layout(const std::vector<std::string>& lines, const graph::LinkResolver& resolver, tui::ColorLevel level,
                     std::string_view own_page, const LinkFiles* files) {
  // The file a link reaches, for a name several files share (the page
  // body, cards and backlinks reach that one file).
  const auto file_of = [&](std::size_t entry) -> std::optional<std::string> {
    // Empty unless the name is shared, so LinkEntry::file is set only where the name alone is
    // ambiguous.
    if (!files || entry >= files->pages.size() || !files->shared.shared(files->pages[entry].page_name))
      return std::nullopt;
    return files->pages[entry].path;
  };
  const std::string_view from_dir = files ? scanner::folder_of(files->from_path) : std::string_view();
  LinkMapLayout out;
  out.styled_lines.reserve(lines.size());
  std::uint32_t counter = 0;
  std::optional<Prose> prose;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    tui::Line line;
    std::size_t cursor = 0;
    std::vector<WikilinkSpan> spans = parse_wikilinks(raw);
    // Built once, at the first line with a link; a page without links is never scanned for prose.
    if (!spans.empty() && !prose) prose.emplace(lines);
    // Must come before numbering, so that links in code use up no numbers.
    std::erase_if(spans, [&](const WikilinkSpan& w) { return !prose->holds(i, w.start); });
    for (WikilinkSpan& w : spans) {
      // The backslash goes only in a table; elsewhere it stays part of the name. The second trim
      // is for "[[Plan \|x]]", where a space is left before it.
      if (w.escaped_bar && w.target.ends_with('\\') && prose->in_table(i, w.start)) {
        w.target.pop_back();
        w.target = std::string(text::trim_white_space(w.target));
      }
      const std::uint32_t n = ++counter;
      bool dead = false, attachment = false;
      std::optional<std::string> file;
      if (w.to_own_page) {
        if (!own_page.empty()) w.target = std::string(own_page);
        // Such a link stays in the shown file, so it carries that file and needs no resolving.
        if (files && files->shared.shared(w.target)) file = std::string(files->from_path);
      } else {
        // In the link graph's order: one page, an attachment, else the
        // nearest of several pages the text names in any form.
        std::optional<std::size_t> entry = resolver.page_entry(w.target);
        attachment = !entry && resolver.names_attachment(w.target);
        if (!entry && !attachment) entry = resolver.page_entry_near(w.target, from_dir);
        if (entry) {
          w.target = resolver.name_of(*entry);
          file = file_of(*entry);
        }
        dead = !entry && !attachment;
      }
      if (cursor < w.start) line.push_back({raw.substr(cursor, w.start - cursor), {}});
      line.push_back({raw.substr(w.start, w.end - w.start), {}});
      tui::Style marker{};
      if (level != tui::ColorLevel::None) marker.fg = dead ? dead_color(level) : palette_color(level, n);
      line.push_back({marker_text(n, dead), marker});
      // The marker was pushed last, so its index is the size less one.
      out.links.push_back(
          {std::move(w.target), n, i, dead, static_cast<std::uint32_t>(line.size() - 1), attachment, std::move(file)});
      cursor = w.end;
    }
    // An empty raw line still gets one empty span, so no styled line is without spans.
    if (cursor < raw.size() || line.empty()) line.push_back({raw.substr(cursor), {}});
    out.styled_lines.push_back(std::move(line));
  }
  return out;
}

}  // namespace skav::view
