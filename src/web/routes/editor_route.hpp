// GET /edit/{*slug}: the browser editor of one page, new or existing: the
// page's text, a single-use ticket for the live-editing socket, the user
// and the session's anti-forgery token, in a JSON script block safe for
// any text. Its policy lets the page's script reach the socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/route_set.hpp"

namespace skav::web {

// The editor's content security policy: the application's, plus images
// from data: URLs; every script, style and font comes from /_static/.
inline constexpr std::string_view kEditorCsp =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ws: wss:; font-src 'self'; img-src 'self' data:; frame-ancestors 'none'";

// Compact JSON made safe inside an HTML script element: every "<" and the
// line and paragraph separators written as \u escapes (they stand only
// inside strings, where the escape reads back as the same text).
std::string script_safe_json(std::string_view json_text);

// The title of a page not written yet: the slug's last segment, "-" as
// spaces, the first character upper-cased.
std::string new_page_title(std::string_view slug);

void add_editor_routes(RouteSet& routes);

}  // namespace skav::web
