#include "web/pages/page_view.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/fs/confined.hpp"
#include "base/html/html.hpp"
#include "base/json/json.hpp"
#include "base/json/writer.hpp"
#include "base/text/text.hpp"
#include "engine/render.hpp"
#include "http/url.hpp"
#include "render/frontmatter.hpp"
#include "render/render.hpp"
#include "scanner/names.hpp"
#include "user/profile.hpp"
#include "web/layers/layers.hpp"
#include "web/layers/sign_in.hpp"
#include "web/pages/history_view.hpp"
#include "web/pages/server_pages.hpp"
#include "web/pages/static_files.hpp"
#include "web/route_set.hpp"
#include "web/services/access.hpp"
#include "web/services/theme_renderer.hpp"
#include "web/services/view_cache.hpp"

namespace skav::web {

namespace ctx = engine::context;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a file name: after its last "."; none for a name that
// begins with its only "." and for "..".
std::string_view file_extension(std::string_view path) {
  const std::string_view name = last_segment(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

std::string describe(std::string_view markdown, const json::Value& frontmatter) {
  return render::extract_description(frontmatter, markdown);
}

struct Rendering {
  const IndexViews& views;
  const ViewCache& cache;
  std::shared_ptr<const templating::TemplateRenderer> renderer;
  std::uint64_t generation = 0;
  const Viewer& viewer;
  // The site as the reader sees it.
  std::shared_ptr<const SiteView> site;
  // The reader may not write the page shown: it offers no edit.
  bool read_only = false;
  // The change watch's count the request is answered at (0: none to
  // trust).
  std::uint64_t epoch = 0;

  const DeniedTables& denied() const { return *viewer.denied; }
  // What kept pages are kept under: the reader's denials and edit right.
  std::string variant() const { return read_only ? denied().key + "|read-only" : denied().key; }
  bool narrowed() const { return viewer.restricted(); }

  void log(std::string_view line) const { cache.log(line); }
  http::Response html(int status, engine::RenderResult<std::string> page, bool revalidate) const {
    if (!page) return template_error_response(page.error(), [this](std::string_view l) { log(l); });
    http::Response r = http::Response::html(status, std::move(*page));
    if (revalidate) r.headers.set("Cache-Control", "no-cache, must-revalidate");
    return r;
  }
};

// The page's evolution, with the verbose line when it was worked out now.
std::optional<history::PageEvolution> evolution_of(const Rendering& k, const std::string& page) {
  const auto start = Clock::now();
  bool computed = false;
  auto evo = k.views.history().page_evolution(page, &computed);
  if (evo && computed && k.cache.verbose())
    k.log(fmt::format("[skav] history-context: page {} trend={} points created={} duration_ms={}", json_text(page),
                      evo->link_trend.size(), evo->created_at, ms_since(start)));
  return evo;
}

// The page context's history parts: the evolution, and when each backlink
// first appeared.
void add_history(const Rendering& k, ctx::PageContext& page, const std::optional<history::PageEvolution>& evo) {
  if (evo) {
    auto v = json::to_value(*evo);
    page.history = v ? std::move(*v) : json::Value(nullptr);
  }
  if (page.backlinks.empty()) return;
  std::vector<std::string> titles;
  titles.reserve(page.backlinks.size());
  for (const auto& b : page.backlinks) titles.push_back(b.title);
  const auto seen = k.views.history().link_first_seen(page.title, titles);
  if (seen.empty()) return;
  for (auto& b : page.backlinks) {
    auto it = seen.find(text::to_lower(b.title));
    b.since = it == seen.end() ? std::nullopt : std::optional(it->second);
  }
}

// Keeps the gate's answer for `path` under the request's count, asked
// again once the file and the folders on its way are watched, so that any
// change after that asking moves the count past it.
void note_gate_answer(const AppState& state, const IndexViews& views, std::string_view path, std::size_t file,
                      std::uint64_t epoch) {
  if (!views.watch_file(file)) return;
  const Verdict again = resolve(state, views.index(), path, std::nullopt, GateAction::read);
  if (again.seen() == Sight::show && again.file == file) views.note_shown(path, file, epoch);
}

using FileStamps = std::vector<std::pair<std::string, std::optional<fs::FileIdentity>>>;

// A kept page's answer: its bytes and tag shared, not copied.
http::Response kept_page_answer(const RenderedPage& kept) {
  http::Response r(200);
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  r.headers.set("Cache-Control", "no-cache, must-revalidate");
  r.shared_body = kept.body;
  return r;
}

// A page of the vault, or a missing one (`file` none): steps of the
// context, the cards, the history and the render. A page hidden from the
// reader is drawn as missing, with nothing taken from the page itself.
http::Response render_page_view(const Rendering& k, const std::optional<std::size_t>& file,
                                std::string_view request_path, bool hidden = false) {
  const engine::VaultIndex& index = k.views.index();
  ctx::PageSource source;
  std::optional<std::string> raw;
  FileStamps stamps;
  std::string key;
  std::optional<history::PageEvolution> evo;
  if (file) {
    const types::ParsedFile& f = index.files()[*file];
    // The evolution's ages change with the clock, so they are part of
    // what a kept page was made from.
    std::optional<std::string> ages = k.views.history().kept_ages(f.page_name);
    if (!ages) {
      evo = evolution_of(k, f.page_name);
      ages = evo ? fmt::format("{}:{}", evo->age_days, evo->stable_days) : "-";
    }
    key = fmt::format("{}|{}", k.generation, *ages);
    if (auto kept = k.views.rendered(*file, k.variant(), key, k.epoch)) return kept_page_answer(*kept);
    if (!evo) evo = evolution_of(k, f.page_name);
    // Stamped before reading, so that a change while rendering shows as
    // a change next time.
    stamps.emplace_back(k.views.vault_root() + "/" + f.path, fs::file_identity(k.views.vault_root() + "/" + f.path));
    for (std::string& card : k.views.card_files(*file)) {
      auto id = fs::file_identity(card);
      stamps.emplace_back(std::move(card), id);
    }
    source.title = f.page_name;
    source.slug = index.file_slugs()[*file];
    auto text = fs::ConfinedRoot(k.views.vault_root()).read_text(f.path);
    if (!text) {
      source.content_html = "<p class=\"text-error\">Could not read file.</p>";
    } else {
      if (file_extension(f.path) == "fountain") {
        source.content_html = "<script type=\"text/fountain\" id=\"fountain-source\">" +
                              html::html_escape(render::strip_frontmatter(*text)) +
                              "</script>\n<div id=\"fountain-render\"></div>";
      } else {
        const std::string_view dir = scanner::folder_of(f.path);  // where its bare names and addresses start
        source.content_html = k.narrowed() ? render::render_page_html_for_viewer(*text, *k.views.links(),
                                                                                 k.viewer.denied_names(), "/", "", dir)
                                           : render::render_page_html(*text, *k.views.links(), "/", "", dir);
      }
      raw = std::move(*text);
    }
  } else {
    source.title = std::string(last_segment(request_path));
    source.slug = std::string(request_path);
    raw = "# " + source.title + "\n";
    // A name the reader may not know of has no past for them.
    if (!hidden && !k.denied().hides_name(source.title)) evo = evolution_of(k, source.title);
  }
  if (raw) source.content_raw = *raw;
  source.describe = describe;
  ctx::PageContext page = ctx::build_page_context(index, source);
  if (file) {
    k.views.narrow_backlinks(*file, page.backlinks);
    k.views.narrow_outlinks(*file, page.outlinks);
  }
  if (hidden) {
    // What the name alone would give: a missing page has no links of its
    // own to list or show as cards.
    page.outlinks.clear();
    page.is_new = true;
  } else if (file) {
    page.transclusion_cards =
        k.views.transclusion_cards(*file, stamps, k.narrowed() ? &k.viewer.denied_names() : nullptr);
  }
  if (raw) page.raw_escaped = html::html_escape(*raw);
  page.read_only = k.read_only;
  if (k.narrowed()) page.mark_denied(k.denied().slugs);
  add_history(k, page, evo);
  auto html = engine::render_page(*k.renderer, *k.site->value, page, "serve");
  if (!file) return k.html(404, std::move(html), false);
  if (!html) return k.html(200, std::move(html), true);
  auto body = std::make_shared<http::SharedBody>();
  body->bytes = std::move(*html);
  // The tag the answers would be given, worked out once per rendering.
  if (body->bytes.size() <= kMaxTaggedBody) body->etag = weak_etag(body->bytes);
  // Kept where the socket can take it without a copy.
  body->file.fill(body->bytes);
  auto kept = std::make_shared<RenderedPage>();
  kept->key = std::move(key);
  kept->files = std::move(stamps);
  kept->body = std::move(body);
  http::Response r = kept_page_answer(*kept);
  k.views.keep(*file, k.variant(), std::move(kept));
  return r;
}

// <slug>/index.<ext>: the page's source as text. A denied page answers as
// its page would: hidden, it is not there; restricted, with the 403 page.
std::optional<http::Response> raw_source(const AppState& state, const Viewer& viewer, const IndexViews& views,
                                         std::string_view request_path) {
  std::string_view folder, ext;
  if (const std::size_t at = request_path.rfind("/index."); at != std::string_view::npos) {
    folder = request_path.substr(0, at);
    ext = request_path.substr(at + 7);
  } else if (starts_with(request_path, "index.")) {
    ext = request_path.substr(6);
  } else {
    return std::nullopt;
  }
  const auto& files = views.index().files();
  for (const std::size_t i : views.files_with_slug(folder)) {
    if (file_extension(files[i].path) != ext) continue;
    const Verdict v = resolve(state, views.index(), files[i].path, gate_caller(state, viewer.caller), GateAction::read);
    switch (v.seen()) {
      case Sight::show: break;
      case Sight::restricted: return access_denied_page(state, v.page, v.key);
      default: return std::nullopt;
    }
    auto text = fs::ConfinedRoot(views.vault_root()).read_text(files[i].path);
    if (!text) return std::nullopt;
    http::Response r(200);
    r.headers.set("Content-Type", ext == "md" ? "text/markdown; charset=utf-8" : "text/plain; charset=utf-8");
    r.headers.set("Cache-Control", "public, max-age=3600");
    r.body = std::move(*text);
    return r;
  }
  return std::nullopt;
}

// A vault file that pages link or embed (an image, a PDF), at its vault
// path, as the built site has it. It is read through the vault's
// confinement, so a link out of the vault is not followed. In
// collaborative mode the reader must be allowed to read one of the pages
// that link it; otherwise the path answers as if no page linked it.
// Attachments are the vault's own bytes, not the server's pages: they run
// no script (an SVG opened on its own, an HTML file) and are not sniffed.
std::optional<http::Response> attachment_file(const AppState& state, const Viewer& viewer, const IndexViews& views,
                                              std::string_view request_path) {
  // Most paths that get here name no vault file (a favicon, a mistyped
  // page): they are answered before the table of linked files, whose first
  // use after each reindex reads every page.
  const fs::ConfinedRoot root(views.vault_root());
  if (!root.open(request_path)) return std::nullopt;
  const std::vector<std::size_t>& pages = views.pages_linking_file(request_path);
  if (pages.empty()) return std::nullopt;
  const auto& slugs = views.index().file_slugs();
  if (std::none_of(pages.begin(), pages.end(),
                   [&](std::size_t i) { return page_verdict(state, viewer, slugs[i]) == PageVerdict::show; }))
    return std::nullopt;
  auto bytes = root.read(request_path);
  if (!bytes) return std::nullopt;
  http::Response r(200);
  r.headers.set("Content-Type", attachment_content_type(request_path));
  r.headers.set("Cache-Control", state.collab ? "private, no-cache" : "no-cache");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.headers.set("Content-Security-Policy",
                "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox");
  r.body = std::move(*bytes);
  return r;
}

// A folder holding only pages hidden from the reader is none for them.
bool is_folder(const engine::VaultIndex& index, std::string_view path, const Viewer& viewer) {
  // Slugs are lower-cased already.
  const std::string prefix = text::to_lower(path) + "/";
  for (const std::string& slug : index.file_slugs())
    if (starts_with(slug, prefix) && !viewer.hides_slug(slug)) return true;
  return false;
}

}  // namespace

bool is_tag_cloud_name(std::string_view path) { return path.size() == 9 && engine::ascii_lower(path) == "tag-cloud"; }

http::Response template_error_response(const templating::RenderError& error,
                                       const std::function<void(std::string_view)>& log) {
  if (log) log("template error: " + error.display());
  return http::Response::html(500, error.to_html_page());
}

namespace {

// One answer under /{*path} that is not a page: what paths it takes and
// whether it is asked before the page lookup (a page of that name never
// shadows it) or after (only when no page, hidden or not, has the name).
struct PathRoute {
  enum class Match : std::uint8_t { exact, suffix, when };
  enum class Order : std::uint8_t { before_page, after_page };
  Order order;
  Match match;
  std::string_view text;                                     // the path (exact) or its ending (suffix)
  bool (*applies)(const Rendering&, std::string_view path);  // Match::when
  http::Response (*answer)(const AppState&, const Rendering&, std::string_view path);
};

bool path_route_matches(const PathRoute& row, const Rendering& k, std::string_view path) {
  switch (row.match) {
    case PathRoute::Match::exact: return path == row.text;
    case PathRoute::Match::suffix: return ends_with(path, row.text);
    case PathRoute::Match::when: return row.applies(k, path);
  }
  return false;
}

const PathRoute kPathRoutes[] = {
    {PathRoute::Order::before_page, PathRoute::Match::exact, "_history", nullptr,
     [](const AppState& state, const Rendering& k, std::string_view) {
       return vault_history_view(state, k.views, *k.renderer, k.viewer);
     }},
    {PathRoute::Order::before_page, PathRoute::Match::exact, "_search", nullptr,
     [](const AppState&, const Rendering&, std::string_view) {
       http::Response r(303);
       r.headers.set("Location", "/?focus=search");
       return r;
     }},
    {PathRoute::Order::before_page, PathRoute::Match::suffix, "/_history", nullptr,
     [](const AppState& state, const Rendering& k, std::string_view path) {
       return page_history_view(state, k.views, *k.renderer, k.viewer, path.substr(0, path.size() - 9));
     }},
    {PathRoute::Order::after_page, PathRoute::Match::when, "tag-cloud",
     [](const Rendering&, std::string_view path) { return is_tag_cloud_name(path); },
     [](const AppState&, const Rendering& k, std::string_view) {
       const ctx::TagIndex tags = ctx::build_tag_index(k.views.index(), k.views.vault_root(), &k.viewer.denied_slugs());
       return k.html(200, engine::render_tag_cloud(*k.renderer, *k.site->value, tags, "serve"), false);
     }},
    {PathRoute::Order::after_page, PathRoute::Match::when, "a folder",
     [](const Rendering& k, std::string_view path) { return is_folder(k.views.index(), path, k.viewer); },
     [](const AppState&, const Rendering& k, std::string_view path) {
       const ctx::FolderContext folder = ctx::build_folder_context(
           k.views.index(), text::to_lower(path), std::string(last_segment(path)), &k.viewer.denied_slugs());
       return k.html(200, engine::render_folder(*k.renderer, *k.site->value, folder, "serve"), false);
     }},
};

std::optional<http::Response> path_route(PathRoute::Order order, const AppState& state, const Rendering& k,
                                         std::string_view path) {
  for (const PathRoute& row : kPathRoutes)
    if (row.order == order && path_route_matches(row, k, path)) return row.answer(state, k, path);
  return std::nullopt;
}

}  // namespace

bool is_view_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (const PathRoute& row : kPathRoutes)
    if (row.order == PathRoute::Order::before_page && row.match != PathRoute::Match::when) {
      const bool hit = row.match == PathRoute::Match::exact ? path == row.text : ends_with(path, row.text);
      if (hit) return true;
    }
  return false;
}

namespace {

// Which road a page view takes: the whole one, or only as far as memory
// reaches, declining (none) wherever it would read a file or wait.
enum class Road : std::uint8_t { whole, at_hand };

std::optional<http::Response> page_view(const AppState& state, const PageViewPath& path, const Viewer& viewer,
                                        Road road, ViewEpoch& epoch) {
  // A signed-in reader's denials and the public folder's files are looked
  // up on disk: those views stay on the blocking pool.
  if (road == Road::at_hand && (state.collab || state.public_dir)) return std::nullopt;
  // The public folder is a static server's: its names take "+" as written.
  if (auto r = serve_public_file(state, path.file)) return std::move(*r);
  std::string_view request_path = path.page;
  while (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  // The static route needs a file name; /_static/ alone answers as it does.
  if (request_path == "_static") return http::Response::empty(404);

  const ViewCache& cache = *state.views;
  if (!epoch.count) epoch.count = cache.epoch();
  const std::uint64_t now = *epoch.count;
  std::shared_ptr<const IndexViews> views;
  if (road == Road::whole)
    views = viewer.denied->index ? cache.for_reader(viewer.denied, now) : cache.current(state.index->read(), now);
  else if (views = cache.at_hand(state.index->read(), now);
           !views || request_path.empty() || !views->holds_page(request_path, viewer.denied->key))
    return std::nullopt;
  const TemplateRenderer::Current current = state.renderer->current(now);
  Rendering k{*views, cache, current.renderer, current.generation, viewer, views->site_for(*viewer.denied)};
  k.epoch = now;
  // Whether the reader could save the page (or create it), asked of the
  // gate as a write would ask it.
  if (state.collab && viewer.caller)
    k.read_only = !resolve(state, request_path, viewer.caller, GateAction::edit).editable;

  if (auto raw = raw_source(state, viewer, *views, request_path)) return std::move(*raw);
  if (auto r = path_route(PathRoute::Order::before_page, state, k, request_path)) return std::move(*r);

  const engine::VaultIndex& index = views->index();
  // Where no access rule applies, the gate's answer for a page stands
  // while nothing on its way changed.
  const std::uint64_t gate_epoch = state.collab ? 0 : now;
  if (auto shown = views->shown_at(request_path, gate_epoch)) return render_page_view(k, *shown, request_path);
  // A hidden page goes the road of a missing one to its end, drawn with
  // nothing of its own.
  const Verdict page = resolve(state, index, request_path, gate_caller(state, viewer.caller), GateAction::read);
  if (gate_epoch != 0 && page.seen() == Sight::show)
    note_gate_answer(state, *views, request_path, *page.file, gate_epoch);
  const bool hidden = page.sight == Sight::hidden;
  switch (page.seen()) {
    case Sight::show: return render_page_view(k, *page.file, request_path);
    case Sight::restricted: return access_denied_page(state, page.page, page.key);
    default: break;
  }
  if (auto file = attachment_file(state, viewer, *views, request_path)) return std::move(*file);
  if (starts_with(request_path, "_"))
    return http::Response::text(404, "Unknown route: /" + std::string(request_path) + "\n");
  if (auto r = path_route(PathRoute::Order::after_page, state, k, request_path)) return std::move(*r);
  return render_page_view(k, std::nullopt, request_path, hidden);
}

}  // namespace

http::Response get_page_view(const AppState& state, const PageViewPath& path, const Viewer& viewer, ViewEpoch epoch) {
  return *page_view(state, path, viewer, Road::whole, epoch);
}

std::optional<http::Response> page_view_at_hand(const AppState& state, const PageViewPath& path, ViewEpoch& epoch) {
  // The road declines in collaborative mode, so the reader is the one
  // viewer_for gives everybody else.
  return page_view(state, path, Viewer{}, Road::at_hand, epoch);
}

namespace {

// The search page is the palette on the home page, opened on the words
// asked for; without words it is the plain search page's redirect.
std::optional<http::Response> search_words_moved(std::string_view path, const std::string& query) {
  if (path != "_search" || query.empty()) return std::nullopt;
  http::Response moved(303);
  moved.headers.set("Location", "/?" + query);
  return moved;
}

}  // namespace

void add_page_view_routes(RouteSet& routes) {
  auto path = [](const http::Request& r) { return r.param("path").value_or(""); };
  // "+" in a page address is a space, "%2B" a plus.
  auto page = [](const http::Request& r) { return r.page_param("path"); };
  routes
      .add(Area::main, http::Method::Get, "/_static/{*path}",
           [path](const AppState& s, http::Request& r) { return get_static_asset(s, path(r), viewer_for(s, r)); },
           {.quick = [path](const AppState& s, http::Request& r) { return static_asset_from_memory(s, path(r)); }})
      .add(Area::main, http::Method::Get, "/{*path}",
           [path, page](const AppState& s, http::Request& r) {
             if (auto moved = search_words_moved(path(r), r.query)) return std::move(*moved);
             const auto* seen = std::any_cast<ViewEpoch>(&r.carried);
             return get_page_view(s, {std::string(path(r)), page(r)}, viewer_for(s, r), seen ? *seen : ViewEpoch{});
           },
           {.quick = [path, page](const AppState& s, http::Request& r) -> std::optional<http::Response> {
             if (auto moved = search_words_moved(path(r), r.query)) return moved;
             ViewEpoch epoch;
             auto answer = page_view_at_hand(s, {std::string(path(r)), page(r)}, epoch);
             if (!answer && epoch.count) r.carried = epoch;
             return answer;
           }});
}

}  // namespace skav::web
