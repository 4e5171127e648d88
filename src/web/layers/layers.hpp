// The layers around the whole web application: entity tags for HTML
// pages, the content security policy, and the loopback guard of
// single-user mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "web/app_state.hpp"

namespace skav::web {

// The application's policy. The themes load everything from /_static/, so
// no directive names another origin.
inline constexpr std::string_view kAppCsp =
    "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:; "
    "font-src 'self'; frame-ancestors 'none'";

// The most of a page body the entity-tag layer reads; a longer page goes
// out untagged.
inline constexpr std::size_t kMaxTaggedBody = 10'485'760;

// W/"<16 hex digits of the BLAKE3 hash of the body>".
std::string weak_etag(std::string_view body);

// Tags 200 HTML answers to GET (not "no-store", not tagged already) and
// answers a matching If-None-Match with 304.
http::Layer etag_mw();
// Puts the application policy on every answer without a policy of its own.
http::Layer security_headers();
// Whether the request's Origin is this very host and port (https too
// with a `--hostname`); false without an Origin.
bool same_origin(const http::Request& request, const std::optional<std::string>& hostname);
// Keeps pages of other sites from reaching the server through a rebound
// name, in every mode: a Host other than localhost, 127.0.0.1, [::1] or the
// `--hostname` given (any port) is refused, and so is a POST, PUT or
// DELETE whose Origin is not this very host and port.
http::Layer loopback_guard(std::optional<std::string> hostname = std::nullopt);

// The one answer to a page name with a vault::page_name_fault, on the
// request at `path`: 400 with the fault's text, in the API's envelope
// (INVALID_PATH) below /api/; none for a name without one.
std::optional<http::Response> refuse_page_name(std::string_view path, std::string_view name);
// The same answer to the name of a page about to be made, with a
// vault::new_page_name_fault.
std::optional<http::Response> refuse_new_page_name(std::string_view path, std::string_view name);
// refuse_page_name over every capture of the route's path, before the
// route (or its sign-in) runs: the same refusal on every road that names a
// page in its path, the live-editing socket's included.
http::Layer page_name_guard();

}  // namespace skav::web

namespace skav::web {

// Paths under /api/ belong to the API, whatever the method: one that no
// API route holds answers the envelope's 404 (it never reaches the page
// roads, so a PUT there creates nothing), and a method an API path lacks
// its 405 with Allow. A page or folder of a vault folder named api/ keeps
// its page address, the form with the trailing slash ("/api/search/"),
// for reading, and the editor saves there.
http::Layer api_paths(SharedState state);

// Every road answers for the folder the server started with: while that
// folder is gone, or another stands at its path, every request gets the
// one error of vault::RootIdentity (in the API's envelope under /api/),
// never an old page or another folder's files.
http::Layer vault_in_place(SharedState state);

// The handler of a blocking route, run once the file watcher has taken in
// the outside changes made before the request (waited for only when it
// holds some, and for a bounded time): what it reads of the index is not
// older than the files.
http::Handler after_outside_changes(SharedState state, http::Handler handler);
// A route's quick answer, which declines to the blocking pool while the
// watcher holds changes: no page it knows is stale is answered from memory.
http::QuickAnswer quick_when_current(SharedState state, http::QuickAnswer quick);

}  // namespace skav::web
