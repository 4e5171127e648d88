// Files the server sends as they are: the theme's and the vault's static
// files under /_static/, the optional public directory (`serve --public`),
// and the lookup of a page's Markdown file by its slug.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "web/app_state.hpp"

namespace skav::web {

struct Viewer;

// The Content-Type of a /_static/ answer: by the text after the last "."
// of the whole path (directories included), ASCII letters compared without
// case; application/octet-stream for anything the table lacks.
std::string_view static_content_type(std::string_view asset_path);
// The same table under the name the route table of the static route uses.
inline std::string_view mime_for_path(std::string_view asset_path) { return static_content_type(asset_path); }

// The Content-Type of a vault file a page links or embeds: the /_static/
// table, plus PDF, audio and video.
std::string_view attachment_content_type(std::string_view vault_path);

// "public, max-age=31536000, immutable" for vendor files and fonts,
// "public, max-age=3600" for the rest.
std::string_view static_cache_control(std::string_view asset_path);

// The Content-Type of a public-directory file, by its file name's
// extension compared exactly; text types carry "; charset=utf-8".
std::string_view public_content_type(std::string_view file_name);

// The public directory's answer for a request path, tried before every
// generated page: the path itself, then path/index.html, then path.html
// (only index.html for "/"). None when there is no public directory or no
// candidate is a readable file inside it.
std::optional<http::Response> serve_public_file(const AppState& state, std::string_view request_path);

// GET /_static/{*path}: the installed theme's static folder, the vault's
// .skav/static, then the built-in theme and the built-in default theme.
// Every miss and refusal is 404 with an empty body. The generated sidebar
// tree is the one `viewer` may see.
http::Response get_static_asset(const AppState& state, std::string_view path, const Viewer& viewer);
// get_static_asset's answer when it needs nothing read: the one the static
// folders gave while the change watch saw nothing on its way change, or a
// file built into the program (or none) with no static folder of the
// vault's own that could hold one of that name; none otherwise.
std::optional<http::Response> static_asset_from_memory(const AppState& state, std::string_view path);

}  // namespace skav::web
