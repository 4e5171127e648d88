/*
 * Picks what a vault-wide route shows and to whom. Views and renderer come from the state's
 * caches, or are built for the one call without them. A reader with a narrowed index gets views
 * over it, and unreadable_filter gives the name test that reader_site uses to narrow the trend.
 */
#include "web/routes/route_support.hpp"

#include "http/message.hpp"
#include "http/url.hpp"
#include "web/pages/page_view.hpp"
#include "web/services/theme_renderer.hpp"

namespace skav::web {

std::shared_ptr<const IndexViews> current_views(const AppState& state) {
  auto index = state.index->read();
  if (state.views) return state.views->current(index);
  // Without a cache each call loads the history anew.
  return std::make_shared<const IndexViews>(index, HistoryState::load(*state.vault_root), *state.vault_root);
}

// The viewer's denied set must not be null. No index in it means that the shared views serve this
// reader.
std::shared_ptr<const IndexViews> current_views(const AppState& state, const Viewer& viewer) {
  if (!viewer.denied->index) return current_views(state);
  if (state.views) return state.views->for_reader(viewer.denied);
  return std::make_shared<const IndexViews>(
      viewer.denied->index, HistoryState::load(*state.vault_root)->seen_by(viewer.denied), *state.vault_root);
}

std::shared_ptr<const templating::TemplateRenderer> current_renderer(const AppState& state) {
  if (state.renderer) return state.renderer->current().renderer;
  // The temporary dies with this statement; the returned shared pointer keeps the renderer alive.
  return TemplateRenderer(*state.vault_root, state.theme).current().renderer;
}

void route_log(const AppState& state, std::string_view line) {
  if (state.views) state.views->log(line);
}

http::Response rendered_page(const AppState& state, engine::RenderResult<std::string> html) {
  if (!html) return template_error_response(html.error(), [&state](std::string_view l) { route_log(state, l); });
  return http::Response::html(200, std::move(*html));
}

// The result points into the caller's text, which must outlive it. "notes//" gives "notes", "/"
// gives an empty slug.
std::string_view route_slug(std::string_view capture) {
  while (!capture.empty() && capture.back() == '/') capture.remove_suffix(1);
  return capture;
}

HiddenPage unreadable_filter(const AppState& state, const Viewer& viewer,
                             std::shared_ptr<const engine::VaultIndex> index) {
  if (!state.collab || !viewer.caller) return {};
  // Holds the index by shared pointer but the state by reference, so the filter must not outlive
  // the state.
  return [&state, caller = *viewer.caller, denied = viewer.denied, index = std::move(index)](std::string_view name) {
    if (denied->names.find(name)) return true;
    // An indexed name that is not denied is readable without asking the gate. The denied test has
    // to come first.
    if (index->first_file_named(name) || index->slug_by_lower_name().count(engine::ascii_lower(name))) return false;
    return !may_read(state, caller, name);
  };
}

namespace {

// The trend's recent changes without the pages the reader may not read.
void narrow_trend(json::Value& trend, const HiddenPage& unreadable) {
  // Gives null for a missing key or a wrong kind, so odd history data is skipped.
  auto member = [](json::Value& v, std::string_view key, json::Value::Kind kind) -> json::Value* {
    if (v.kind() != json::Value::Kind::Object) return nullptr;
    auto it = v.as_object().find(key);
    return it != v.as_object().end() && it->second.kind() == kind ? &it->second : nullptr;
  };
  json::Value* changes = member(trend, "recent_changes", json::Value::Kind::Array);
  if (!changes) return;
  for (json::Value& change : changes->as_array()) {
    json::Value* delta = member(change, "delta", json::Value::Kind::Object);
    if (!delta) continue;
    for (const char* key : {"pages_added", "pages_removed"})
      if (json::Value* names = member(*delta, key, json::Value::Kind::Array))
        std::erase_if(names->as_array(), [&](const json::Value& n) {
          // Entries that are not strings go too, as they cannot be checked: ["a", 3, "b"] with "b"
          // unreadable becomes ["a"].
          return n.kind() != json::Value::Kind::String || unreadable(n.as_string());
        });
  }
}

}  // namespace

// The site as one reader may see it; none when the reader sees it whole.
std::optional<engine::context::SiteContext> reader_site(const AppState& state, const Viewer& viewer,
                                                        const IndexViews& views) {
  if (!viewer.restricted()) return std::nullopt;
  // The reader's own copy: the changes below must not reach the shared views.
  engine::context::SiteContext site = views.site();
  site.mark_denied(viewer.denied_slugs());
  if (HiddenPage unreadable = unreadable_filter(state, viewer, views.index_handle()))
    narrow_trend(site.history, unreadable);
  return site;
}

}  // namespace skav::web
