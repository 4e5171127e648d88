// The two history views of the page view: the vault's recent changes at
// /_history and one page's history at /<slug>/_history.
#pragma once

#include <string_view>

#include "http/message.hpp"
#include "template/renderer.hpp"
#include "web/app_state.hpp"
#include "web/services/view_cache.hpp"

namespace skav::web {

struct Viewer;

// Both show the reader nothing of a page hidden from them.
http::Response vault_history_view(const AppState& state, const IndexViews& views,
                                  const templating::TemplateRenderer& renderer, const Viewer& viewer);

// `page` is the request path without "/_history". A page denied to the
// reader answers as its page view would.
http::Response page_history_view(const AppState& state, const IndexViews& views,
                                 const templating::TemplateRenderer& renderer, const Viewer& viewer,
                                 std::string_view page);

}  // namespace skav::web
