// Page comments and access requests: GET and POST /api/comments/{*slug}
// and POST /api/access-request. Each needs a browser session (an agent
// token does not count); new comments and requests go out to the browsers
// that are live-editing, and a new request starts the on-access-request
// hooks in the background.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "web/route_set.hpp"

namespace skav::web {

// The most a comment may hold after trimming, in Unicode scalar values.
inline constexpr std::size_t kMaxCommentChars = 4096;
// The most an access request's page name may hold, in bytes.
inline constexpr std::size_t kMaxRequestedPageBytes = 1024;

// Not empty, at most kMaxRequestedPageBytes, no C0 or C1 control
// character and no DEL.
bool acceptable_requested_page(std::string_view page);

void add_comment_routes(RouteSet& routes);

}  // namespace skav::web
