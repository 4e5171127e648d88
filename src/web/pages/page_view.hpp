// GET /{*path}: the page view, the catch-all of the main router. It sees
// every browser request no other route took: pages at /<slug>/, their
// source at /<slug>/index.<ext>, folders, the tag cloud, the vault and
// page histories, and everything mistyped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "template/renderer.hpp"
#include "web/app_state.hpp"

namespace skav::web {

struct Viewer;

// The path under /{*path} decoded once, as a file name (for the public
// folder) and as a page address ("+" a space).
struct PageViewPath {
  std::string file;
  std::string page;
};

// The change watch's count a page view is answered at, read once a
// request: by the quick road when it gets that far, and carried to the
// whole road in Request::carried when it declines, so that both judge
// what they keep at the one moment the request was read. None until read.
struct ViewEpoch {
  std::optional<std::uint64_t> count;
};

// The route handler. `path` is the wildcard capture; `viewer` is what the
// reader may see (viewer_for); `epoch`, what the quick road read.
http::Response get_page_view(const AppState& state, const PageViewPath& path, const Viewer& viewer,
                             ViewEpoch epoch = {});

// A path the page view answers with a view of its own whatever the vault
// holds (the vault's and a page's history, the search redirect): no page
// can be saved under it.
bool is_view_path(std::string_view path);

// The same view when it is a page kept in memory, answered on the socket
// thread: the one road above, declining (none) where it would read a file
// or wait; `epoch` holds the count once it was read.
std::optional<http::Response> page_view_at_hand(const AppState& state, const PageViewPath& path, ViewEpoch& epoch);

class RouteSet;
// GET /{*path} and the theme's files under /_static/.
void add_page_view_routes(RouteSet& routes);

// Exactly "tag-cloud", ASCII letters in any case.
bool is_tag_cloud_name(std::string_view path);

// 500 with the template error page; the line "template error: <error>"
// goes to `log`.
http::Response template_error_response(const templating::RenderError& error,
                                       const std::function<void(std::string_view)>& log);

}  // namespace skav::web
