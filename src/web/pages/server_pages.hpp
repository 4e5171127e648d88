// The notices the server draws besides the vault's pages: each a template
// of the theme (themes/default holds them all; a theme folder may draw its
// own), rendered by the server's renderer. Only the page shown when a
// template itself fails to render is written here in C++.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "http/message.hpp"
#include "web/app_state.hpp"

namespace skav::web {

// The template `name` over the vault's name and `fields`, answered with
// `status`; a template that fails is the 500 template error page.
http::Response server_page(const AppState& state, int status, std::string_view name,
                           const json::Value::Object& fields = {});

// 404: "The page /<path> does not exist." (a page hidden from the reader,
// one missing from a history view, a listing page past the last).
http::Response not_found_page(const AppState& state, std::string_view request_path);

// 403 for a page shown to the reader as restricted: the vault's
// administrators to contact (none: no contact line), the explanation's
// link and a request-access button for `slug`.
http::Response access_denied_page(const AppState& state, std::string_view page_name, std::string_view slug);

// A failed account recovery, with its message.
http::Response recovery_failed_page(const AppState& state, int status, std::string_view message);

}  // namespace skav::web
