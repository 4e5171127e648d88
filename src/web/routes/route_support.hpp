// What the vault-wide routes share: the views of the current index and the
// theme's renderer (made on the spot for a state without a view cache or
// renderer, as a test's), the page of a slug, the template answers, and
// the filter that keeps unreadable pages out of listings and histories.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/render.hpp"
#include "http/message.hpp"
#include "template/renderer.hpp"
#include "web/app_state.hpp"
#include "web/services/access.hpp"
#include "web/services/history_jobs.hpp"
#include "web/services/view_cache.hpp"

namespace skav::web {

std::shared_ptr<const IndexViews> current_views(const AppState& state);
// The views over the reader's own vault (Viewer::index).
std::shared_ptr<const IndexViews> current_views(const AppState& state, const Viewer& viewer);
std::shared_ptr<const templating::TemplateRenderer> current_renderer(const AppState& state);

// One line for the server's log (standard error in `serve`); dropped for
// a state without a view cache.
void route_log(const AppState& state, std::string_view line);

// 200 with the page, or the template error page (and its log line).
http::Response rendered_page(const AppState& state, engine::RenderResult<std::string> html);

// The path capture as a page slug: decoded once (by the router), every
// trailing "/" removed.
std::string_view route_slug(std::string_view capture);

// True for a page name the viewer may not read: the current index's
// denied pages, and (for names the index no longer has) what the gate
// refuses now. Empty when the viewer may read everything.
HiddenPage unreadable_filter(const AppState& state, const Viewer& viewer,
                             std::shared_ptr<const engine::VaultIndex> index);

// The site context as the viewer may see it (hidden pages gone, denied
// ones styled, the trend's changes narrowed); none when the viewer sees
// the whole vault.
std::optional<engine::context::SiteContext> reader_site(const AppState& state, const Viewer& viewer,
                                                        const IndexViews& views);

}  // namespace skav::web
