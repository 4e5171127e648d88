// The terminal viewer: its state, the keys that change it, the frame drawn
// from it and the loop that owns the terminal while it runs.
//
// Scrolling counts display rows: `scroll` is the first row shown of the
// page wrapped at the main pane's width, so scrolling, the rows of the
// links, the gutter connectors and the visible links stay right when
// lines wrap. The focus is a position among the links visible in the main
// pane, for every use of it (Tab, j and k, Enter, the highlighted marker,
// the expanded card, the focused connector and the status line).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/string_map.hpp"
#include "graph/link_resolver.hpp"
#include "graph/shared_files.hpp"
#include "scanner/names.hpp"
#include "tui/buffer.hpp"
#include "tui/keys.hpp"
#include "tui/terminal.hpp"
#include "tui/widgets.hpp"
#include "types/page.hpp"
#include "view/link_map.hpp"

namespace skav::view {

struct HistoryEntry {
  std::string page_name;
  std::size_t scroll = 0;
  std::optional<std::string> file{};  // for a name several files share: the one shown
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct BacklinkEntry {
  std::string source;
  std::uint32_t line = 0;
  friend bool operator==(const BacklinkEntry&, const BacklinkEntry&) = default;
};

using Backlinks = StringMap<std::vector<BacklinkEntry>>;
// A page's backlinks, asked for when the page is first shown.
using BacklinkSource = std::function<std::vector<BacklinkEntry>(std::string_view page)>;

inline constexpr std::size_t kHistoryLimit = 50;
inline constexpr std::size_t kPreviewLines = 60;
inline constexpr std::size_t kSearchWindow = 20;
// Debug lines kept while the terminal is owned; older ones are dropped.
inline constexpr std::size_t kDebugLineLimit = 10000;
inline constexpr std::string_view kDeadLinkMessage = "dead link — run skav index or create the page";
inline constexpr std::string_view kAttachmentMessage = "an attachment, not a page: open it outside the viewer";
inline constexpr std::string_view kNoPage = "(no page selected)";

struct AppOptions {
  std::string page_name{};                 // empty: no page selected
  std::optional<std::string> page_path{};  // relative to the vault root
  std::uint8_t context_lines = 5;
  std::uint8_t main_width = 58;
  StringSet page_names{};
  std::vector<scanner::PageEntry> pages{};
  // The vault's files that are no pages, which links may name.
  types::AttachmentList attachments{};
  // What the graph resolved links with, over `pages` and `attachments`;
  // without it the viewer builds its own.
  std::shared_ptr<const graph::LinkResolver> resolver{};
  std::string vault_root{};
  Backlinks backlinks{};
  // Given, the pages missing from `backlinks` get theirs from it on first
  // need, so that a start needs only the first page's.
  BacklinkSource backlink_source{};
  tui::ColorLevel color_level = tui::ColorLevel::Named;
  bool debug_render = false;
  std::uint64_t index_load_ms = 0;  // the vault load before the viewer
};

struct ViewApp;

// Work a viewer leaves until its first frame is out (the vault's load,
// when that frame came from a start table): `begin` runs once the first
// frame is written; `poll` is asked after every turn of the loop and, with
// `wait`, before a key is handled, so that keys always meet the whole
// state. It returns true once the work is done and `app` brought up to
// date, and fails to end the viewer with that failure.
struct Pending {
  std::function<void()> begin;
  std::function<Result<bool>(ViewApp& app, bool wait)> poll;
};

struct ViewApp {
  std::optional<std::size_t> focus;  // position among the visible links
  std::string page_name;
  std::optional<std::string> page_file;  // the shown page's file, relative to the vault root
  std::vector<std::string> lines;
  std::vector<tui::Line> styled_lines;
  std::vector<LinkEntry> links;
  std::vector<HistoryEntry> back_history, forward_history;
  std::string vault_root;
  std::vector<scanner::PageEntry> pages;
  std::optional<std::string> search_query;
  std::size_t search_selected = 0, search_scroll = 0;
  std::optional<std::string> status_message;
  std::chrono::steady_clock::time_point started_at{};
  std::uint64_t index_load_ms = 0;  // what loading the vault took, for the startup line
  StringSet page_names;
  // What a link reaches, over `pages` and the vault's attachments.
  std::shared_ptr<const graph::LinkResolver> resolver;
  // The names several of `pages` share, and their files.
  std::shared_ptr<const graph::SharedFiles> shared_files;
  Backlinks backlinks;
  BacklinkSource backlink_source;
  StringMap<std::vector<std::string>> preview_cache;
  std::unordered_map<std::uint32_t, std::uint16_t> link_rows, card_rows;
  std::size_t scroll = 0;  // first display row shown
  std::size_t viewport_height = 0;
  std::uint64_t pages_visited = 0;
  tui::Rect main_rect{}, gutter_rect{}, context_rect{}, status_rect{};
  bool show_help = false, show_context_overlay = false, search_active = false, should_quit = false;
  bool debug_render = false, single_pane = false;
  tui::ColorLevel color_level = tui::ColorLevel::Named;
  std::uint8_t context_lines = 5, main_width = 58;

  // The page wrapped at `wrap_width`: the first display row of every raw
  // line (and the total after the last), and the display row of every
  // link's marker. Rebuilt when the page or the width changes.
  std::uint16_t wrap_width = 0;
  std::vector<std::size_t> row_starts;
  std::vector<std::size_t> link_display_rows;

  // Debug lines wait here while the terminal is owned.
  std::deque<std::string> debug_lines;
  std::size_t debug_dropped = 0;

  std::optional<Pending> pending;
};

// The state for a start page; the page is read now (an unreadable one
// opens empty). Without a page the page search starts open.
ViewApp make_app(AppOptions options);

// The backlinks of a page, in the graph's order: those `backlinks` holds,
// else the source's (kept in `backlinks` from then on); none without
// either.
const std::vector<BacklinkEntry>& backlinks_of(ViewApp& app, const std::string& page);

// Puts a fuller page list, name set, attachment list and backlink source
// in place of those the state was made with, and keeps the screen as it
// is where they agree: the backlinks and previews asked for so far are
// asked again only where they may differ, and the page is read again only
// when its file is another; its links are laid out again when one of them
// now reaches another page or none.
// `resolver`, given, is the one over `pages` and `attachments`.
void replace_pages(ViewApp& app, StringSet page_names, std::vector<scanner::PageEntry> pages, BacklinkSource source,
                   const types::AttachmentList& attachments = {},
                   std::shared_ptr<const graph::LinkResolver> resolver = {});

// SKAV_DEBUG_RENDER set to anything but "0".
bool debug_render_from_env();
bool no_page_selected(const ViewApp& app);

// Reads a page (a path relative to the vault root, never leaving it) into
// lines; nothing for a missing path or a failed read.
std::vector<std::string> read_page_lines(const std::string& vault_root, const std::optional<std::string>& path);
std::vector<std::string> split_lines(std::string_view text);

// The page's layout at a main-pane width (a no-op when it is current).
void ensure_layout(ViewApp& app, std::uint16_t width);
// Display rows of the whole page at the current layout.
std::size_t total_rows(const ViewApp& app);
// The largest scroll that still fills the viewport.
std::size_t max_scroll(const ViewApp& app);

// Indices into `links` of the links whose marker lies in the viewport of
// the last frame, in document order; none before the first frame.
std::vector<std::size_t> visible_links(const ViewApp& app);
// Indices into `pages` of the pages whose lower-cased name holds the
// lower-cased query (all for an empty query), in page order.
std::vector<std::size_t> page_search_matches(std::string_view query, const std::vector<scanner::PageEntry>& pages);
// The rows of the page search: the matches, and of a name several files
// share, its rows in their places with its files nearest the shown page
// first (the resolver's rule), so that the first row of a name opens the
// copy a link from here reaches. Enter opens the file its row shows.
std::vector<std::size_t> page_search_rows(const ViewApp& app);

void handle_key(ViewApp& app, const tui::Key& key);
// Opens the page named `target`: the file given, else the name's first.
void navigate_to(ViewApp& app, std::string target, std::optional<std::string> file = std::nullopt);
void history_back(ViewApp& app);
void history_forward(ViewApp& app);
// Reads the page at `path` as the one shown.
void load_page(ViewApp& app, const std::optional<std::string>& path);
// The path (relative to the vault root) of the page named exactly `name`.
std::optional<std::string> page_path(const ViewApp& app, std::string_view name);

// Draws one frame into `buf` and stores the frame's layout in `app`.
void draw(ViewApp& app, tui::Buffer& buf);

struct ContextCard {
  std::string target{};
  std::vector<std::string> preview{};
  std::uint32_t number = 0;
  tui::Color color{};
  std::uint16_t height = 0;
  bool dead = false;
  bool focused = false;
};
std::vector<ContextCard> build_context_cards(ViewApp& app, std::uint16_t height);
void render_context_cards(ViewApp& app, tui::Buffer& buf, tui::Rect area, const std::vector<ContextCard>& cards);

// Where the viewer's debug lines go.
using DebugSink = std::function<void(std::string_view line)>;

struct RunOptions {
  int in_fd = 0;
  int out_fd = 1;
  DebugSink debug{};  // without one, debug lines are dropped
};

// Runs the viewer until the user quits: takes the terminal (raw mode, the
// alternate screen), loops, and gives the terminal back whatever happened,
// then hands the debug lines kept meanwhile to the sink. Returns the first
// terminal error.
Status run(ViewApp& app, const RunOptions& options);
// The loop over any terminal (a headless one in tests): draw, wait up to
// 50 ms for a key, handle it, until `should_quit`. `max_idle_polls` ends
// the loop after that many waits without a key (for tests; 0: never).
Status event_loop(tui::Terminal& terminal, ViewApp& app, std::size_t max_idle_polls = 0);

}  // namespace skav::view
