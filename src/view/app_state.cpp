// The viewer's state: start-up, page loading, the page's wrapped layout,
// navigation with the session history, and the page search's matches.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs/confined.hpp"
#include "base/text/text.hpp"
#include "view/app.hpp"
#include "view/state_internal.hpp"

namespace skav::view {

// Cuts at each "\n" and adds no empty line for a final newline: "a\n\nb\n" gives "a", "" and "b".
// An empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A "\r" goes only when a "\n" follows it, so "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A page without a path, a failed read and an empty file give the same empty result, so a caller
// cannot tell them apart here.
std::vector<std::string> read_page_lines(const std::string& vault_root, const std::optional<std::string>& path) {
  if (!path) return {};
  auto text = fs::ConfinedRoot(vault_root).read_text(*path);
  if (!text) return {};
  return split_lines(*text);
}

// Set to the empty string the variable still turns the output on; unset or exactly "0" leaves it
// off.
bool debug_render_from_env() {
  const char* v = std::getenv("SKAV_DEBUG_RENDER");
  return v != nullptr && std::string_view(v) != "0";
}

// Looks in the stored table first, then asks the source and stores its answer, even an empty one,
// so a page is asked once until replace_pages clears the table. The reference points into that
// table or at kNone, so don't hold it across replace_pages.
const std::vector<BacklinkEntry>& backlinks_of(ViewApp& app, const std::string& page) {
  // Static, because the reference handed out must outlive the call.
  static const std::vector<BacklinkEntry> kNone;
  if (auto found = app.backlinks.find(page); found != app.backlinks.end()) return found->second;
  // Names beyond the page list have none, as in a whole table.
  if (!app.backlink_source || !app.page_names.contains(page)) return kNone;
  return app.backlinks.emplace(page, app.backlink_source(page)).first->second;
}

bool no_page_selected(const ViewApp& app) { return app.page_name.empty() || app.page_name == kNoPage; }

void push_debug(ViewApp& app, std::string line) {
  if (!app.debug_render) return;
  // At the limit the oldest line makes room for the new one, and the count records how many were
  // lost this way.
  if (app.debug_lines.size() >= kDebugLineLimit) {
    app.debug_lines.pop_front();
    ++app.debug_dropped;
  }
  app.debug_lines.push_back(std::move(line));
}

namespace {

// The resolver and shared names over `app.pages`: the resolver given, else
// one built here; the shared names only when the pages are new to them.
void resolve_over_pages(ViewApp& app, const types::AttachmentList& attachments,
                        std::shared_ptr<const graph::LinkResolver> resolver, bool pages_changed = true) {
  // A resolver built here reads `app.pages`, so the new list must be in place before this call.
  app.resolver = resolver ? std::move(resolver) : std::make_shared<const graph::LinkResolver>(app.pages, attachments);
  if (pages_changed || !app.shared_files) app.shared_files = std::make_shared<const graph::SharedFiles>(app.pages);
}

}  // namespace

ViewApp make_app(AppOptions o) {
  ViewApp app;
  app.page_name = std::move(o.page_name);
  app.vault_root = std::move(o.vault_root);
  app.pages = std::move(o.pages);
  app.page_names = std::move(o.page_names);
  resolve_over_pages(app, o.attachments, std::move(o.resolver));
  app.backlinks = std::move(o.backlinks);
  app.backlink_source = std::move(o.backlink_source);
  app.context_lines = o.context_lines;
  app.main_width = o.main_width;
  app.color_level = o.color_level;
  app.debug_render = o.debug_render;
  app.index_load_ms = o.index_load_ms;
  // The layout made in here reads the page name, the colour level, the pages, the resolver and the
  // shared names, and dereferences the last two, so all of them have to be set above.
  load_page(app, o.page_path);
  // With no page to show, the viewer starts in the page search; its empty query matches every
  // page. Otherwise the start page counts as the first one visited.
  if (no_page_selected(app)) {
    app.search_active = true;
    app.search_query = std::string();
  } else {
    app.pages_visited = 1;
  }
  app.started_at = std::chrono::steady_clock::now();
  return app;
}

namespace {

// Computes a layout without touching the app, so relay_links can compare it with the one shown
// before deciding to take it.
LinkMapLayout page_layout(const ViewApp& app) {
  // A view of the app's own string: value_or would hand a temporary that
  // ends before the layout reads it.
  const std::string_view from = app.page_file ? std::string_view(*app.page_file) : std::string_view();
  const LinkFiles files{app.pages, *app.shared_files, from};
  return layout(app.lines, *app.resolver, app.color_level, app.page_name, &files);
}

void take_layout(ViewApp& app, LinkMapLayout l) {
  app.styled_lines = std::move(l.styled_lines);
  app.links = std::move(l.links);
  // Width 0 marks the wrapped tables as stale: ensure_layout works with at least 1, so its next
  // call rebuilds them. Until then total_rows counts raw lines and visible_links returns nothing.
  app.wrap_width = 0;
  app.row_starts.clear();
  app.link_display_rows.clear();
}

void lay_out_lines(ViewApp& app) { take_layout(app, page_layout(app)); }

// The first entry wins when several files share the name; callers that need a particular file must
// pass its path along instead.
std::optional<std::string> path_in(const std::vector<scanner::PageEntry>& pages, std::string_view name) {
  for (const scanner::PageEntry& p : pages)
    if (p.page_name == name) return p.path;
  return std::nullopt;
}

// Order counts too: the same entries in another order are a changed list. The four-iterator form
// also compares the lengths.
bool same_entries(const std::vector<scanner::PageEntry>& a, const std::vector<scanner::PageEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.page_name == y.page_name && x.path == y.path; });
}

}  // namespace

// The caller sets `page_name` first, since the layout reads it, and looks after scroll and focus,
// which stay untouched here. A missing path leaves a page with no lines.
void load_page(ViewApp& app, const std::optional<std::string>& path) {
  app.page_file = path;
  app.lines = read_page_lines(app.vault_root, path);
  lay_out_lines(app);
}

namespace {

// The page's links laid out again, when the names or files they reach
// are not those shown.
void relay_links(ViewApp& app) {
  LinkMapLayout l = page_layout(app);
  // Taking the layout only when the links differ keeps the wrapped tables valid, so a refresh that
  // changes nothing costs no new wrapping. The page's text is not read again.
  if (l.links != app.links) take_layout(app, std::move(l));
}

}  // namespace

// An unchanged list refreshes just the names, the resolver and the links. A changed one also drops
// outdated previews, resets the search selection and may load another file for the page shown.
void replace_pages(ViewApp& app, StringSet page_names, std::vector<scanner::PageEntry> pages, BacklinkSource source,
                   const types::AttachmentList& attachments, std::shared_ptr<const graph::LinkResolver> resolver) {
  // Backlinks are asked again from the new source, for the pages shown.
  app.backlinks.clear();
  app.backlink_source = std::move(source);
  if (same_entries(pages, app.pages)) {
    app.page_names = std::move(page_names);
    // The entries are equal, so the shared names built from the old list still hold and are kept.
    resolve_over_pages(app, attachments, std::move(resolver), false);
    if (!no_page_selected(app)) relay_links(app);
    return;
  }
  // Must run while `app.pages` still holds the old list, as it compares where a name led before
  // with where it leads now. A key found in neither list compares equal and stays; erase returns
  // the next entry, so the loop advances by hand only when nothing is erased.
  for (auto it = app.preview_cache.begin(); it != app.preview_cache.end();) {
    if (path_in(app.pages, it->first) != path_in(pages, it->first)) it = app.preview_cache.erase(it);
    else ++it;
  }
  // The file shown stays while the new list holds it under its name.
  const std::optional<std::string> old_path = app.page_file;
  const bool kept = old_path && std::any_of(pages.begin(), pages.end(), [&](const scanner::PageEntry& p) {
                      return p.page_name == app.page_name && p.path == *old_path;
                    });
  // When the shown file is gone from under its name, the first file of that name takes over; if
  // there is none, the page loads empty.
  const std::optional<std::string> new_path = kept ? old_path : path_in(pages, app.page_name);
  app.pages = std::move(pages);
  app.page_names = std::move(page_names);
  resolve_over_pages(app, attachments, std::move(resolver));
  // Both count rows of the old result list and could point past the end of the new one.
  if (app.search_active) app.search_selected = app.search_scroll = 0;
  if (no_page_selected(app)) return;
  // Another file means another text, so it is read from disk. The scroll position stays and is cut
  // to the new length by the next draw.
  if (old_path != new_path) {
    load_page(app, new_path);
    return;
  }
  relay_links(app);
}

namespace {

// Rows of a line without building them when it plainly fits.
std::size_t line_height(const tui::Line& line, std::uint16_t width) {
  // For printable ASCII one byte is one column, so 80 such bytes at width 80 are known to fill one
  // row. Bytes of longer UTF-8 characters fail the range test whether char is signed or not, and
  // such lines go to the real wrapping.
  std::size_t bytes = 0;
  bool plain = true;
  for (const tui::Span& s : line) {
    bytes += s.text.size();
    for (char c : s.text) plain &= c >= 0x20 && c < 0x7f;
  }
  if (plain && bytes <= width) return 1;
  // At least one row even for a line that wraps to nothing, so the row starts keep rising and
  // draw_text can search them.
  return std::max<std::size_t>(1, tui::wrapped_height(line, width));
}

}  // namespace

void ensure_layout(ViewApp& app, std::uint16_t width) {
  // Width 0 is the mark for a stale layout and must not be stored as a real width.
  width = std::max<std::uint16_t>(width, 1);
  if (app.wrap_width == width && app.row_starts.size() == app.styled_lines.size() + 1) return;
  app.wrap_width = width;
  // One entry more than there are lines: heights 1, 3 and 1 give 0, 1, 4, 5, where the last is the
  // total number of rows.
  app.row_starts.assign(app.styled_lines.size() + 1, 0);
  for (std::size_t i = 0; i < app.styled_lines.size(); ++i)
    app.row_starts[i + 1] = app.row_starts[i] + line_height(app.styled_lines[i], width);
  app.link_display_rows.assign(app.links.size(), 0);
  std::size_t i = 0;
  // Neighbouring links on one line share a single span_rows call. Its result gives the row of each
  // span within the line, to which the line's first row is added.
  while (i < app.links.size()) {
    const std::size_t line = app.links[i].line;
    const std::vector<std::size_t> rows = tui::span_rows(app.styled_lines[line], width);
    for (; i < app.links.size() && app.links[i].line == line; ++i)
      app.link_display_rows[i] = app.row_starts[line] + rows[app.links[i].marker_span];
  }
}

// Before the first wrapping there are no row starts, and raw lines stand in for rows.
std::size_t total_rows(const ViewApp& app) { return app.row_starts.empty() ? app.lines.size() : app.row_starts.back(); }

std::size_t max_scroll(const ViewApp& app) {
  const std::size_t total = total_rows(app);
  // The sizes are unsigned, so the comparison keeps a short page from wrapping round: 100 rows in
  // a view of 40 give 60, 30 rows give 0.
  return total > app.viewport_height ? total - app.viewport_height : 0;
}

// Returns indexes into `app.links`. The focus is a position in this list, not in `app.links`, so
// its meaning shifts when scrolling changes what is visible.
std::vector<std::size_t> visible_links(const ViewApp& app) {
  std::vector<std::size_t> out;
  // Differing sizes mean that the links have not been given rows yet, so none can be called
  // visible.
  if (app.viewport_height == 0 || app.link_display_rows.size() != app.links.size()) return out;
  for (std::size_t i = 0; i < app.links.size(); ++i) {
    const std::size_t r = app.link_display_rows[i];
    if (r >= app.scroll && r < app.scroll + app.viewport_height) out.push_back(i);
  }
  return out;
}

// A substring match without regard to case, returning indexes into `pages` in list order. An empty
// query matches everything.
std::vector<std::size_t> page_search_matches(std::string_view query, const std::vector<scanner::PageEntry>& pages) {
  const std::string q = text::to_lower(query);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (q.empty() || text::to_lower(pages[i].page_name).find(q) != std::string::npos) out.push_back(i);
  return out;
}

std::vector<std::size_t> page_search_rows(const ViewApp& app) {
  std::vector<std::size_t> rows = page_search_matches(app.search_query.value_or(""), app.pages);
  // Without an open file there is no folder to measure nearness from, so list order stands.
  if (!app.shared_files || !app.page_file) return rows;
  const std::string_view from_dir = scanner::folder_of(*app.page_file);
  // The rows of each shared name, in order: their files are handed out
  // again nearest first.
  StringMap<std::vector<std::size_t>> groups;
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (app.shared_files->shared(app.pages[rows[r]].page_name)) groups[app.pages[rows[r]].page_name].push_back(r);
  // Only the files swap places, never the positions: if rows 2 and 5 carry one name, the nearer
  // file goes to row 2 and the other to row 5, and the rows between keep theirs.
  for (auto& [name, at] : groups) {
    std::vector<std::size_t> left;
    for (std::size_t r : at) left.push_back(rows[r]);
    for (std::size_t r : at) {
      std::vector<std::string_view> paths;
      for (std::size_t i : left) paths.push_back(app.pages[i].path);
      // The pick is an index into `left`, which loses one file per row filled, so each file is
      // handed out once and `left` is never empty here.
      const std::size_t pick = scanner::pick_nearest(paths, {}, {}, from_dir);
      rows[r] = left[pick];
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
    }
  }
  return rows;
}

std::optional<std::string> page_path(const ViewApp& app, std::string_view name) { return path_in(app.pages, name); }

namespace {

void open_page(ViewApp& app, std::string name, std::optional<std::string> file) {
  // Looked up before `name` is moved away. A given file goes first, because a lookup by name would
  // find just the first of several.
  const std::optional<std::string> path = file ? std::move(file) : page_path(app, name);
  app.page_name = std::move(name);
  load_page(app, path);
  // The focus counted the visible links of the page being left.
  app.focus.reset();
}

// Where the history comes back to: the page, and its file when the name
// is shared.
HistoryEntry here(const ViewApp& app) {
  const bool shared = app.shared_files && app.shared_files->shared(app.page_name);
  // For a name that is not shared the file is left out, so coming back looks the name up again and
  // finds the page even if its path has changed.
  return {app.page_name, app.scroll, shared ? app.page_file : std::nullopt};
}

}  // namespace

void navigate_to(ViewApp& app, std::string target, std::optional<std::string> file) {
  std::string from = app.page_name;
  // Leaves room for the entry about to be added: with a limit of 3 and 3 entries, the oldest one
  // goes and two stay.
  if (app.back_history.size() >= kHistoryLimit)
    app.back_history.erase(app.back_history.begin(), app.back_history.end() - (kHistoryLimit - 1));
  // Leaving "no page" leaves nothing to come back to.
  if (!no_page_selected(app)) app.back_history.push_back(here(app));
  // A new move starts a new branch, so the pages ahead no longer follow from here.
  app.forward_history.clear();
  open_page(app, std::move(target), std::move(file));
  app.scroll = 0;
  ++app.pages_visited;
  push_debug(app, fmt::format("[skav view] navigate  from={} to={} history_depth={}", from, app.page_name,
                              app.back_history.size()));
}

namespace {

// Serves both directions by swapping the two lists. One entry leaves `from` and one joins `to`, so
// their sum stays the same and needs no limit here.
void step_history(ViewApp& app, std::vector<HistoryEntry>& from, std::vector<HistoryEntry>& to) {
  if (from.empty()) return;
  HistoryEntry e = std::move(from.back());
  from.pop_back();
  std::string left = app.page_name;
  // Taken before open_page, which replaces the page name and file that the entry records.
  to.push_back(here(app));
  open_page(app, std::move(e.page_name), std::move(e.file));
  // Set without a check against the page's length; draw cuts it if the page has become shorter.
  app.scroll = e.scroll;
  push_debug(app, fmt::format("[skav view] navigate  from={} to={} history_depth={}", left, app.page_name,
                              app.back_history.size()));
}

}  // namespace

void history_back(ViewApp& app) { step_history(app, app.back_history, app.forward_history); }
void history_forward(ViewApp& app) { step_history(app, app.forward_history, app.back_history); }

}  // namespace skav::view
