/*
 * Wraps the application in layers that answer a request themselves or pass it on through `next`.
 * The checks on host, origin, page names and the vault's folder decide before `next`, while entity
 * tags and the security policy go on the answer it returns; api_paths works on both sides.
 * Refusals below /api/ take the API's envelope where other paths get plain text. The last two
 * functions wrap a single route's handler or quick answer, so that neither runs ahead of changes
 * the file watcher still holds.
 */
#include "web/layers/layers.hpp"

#include <filesystem>
#include <string>

#include "collab/fs_watch.hpp"
#include "http/url.hpp"
#include "merkle/blake3.hpp"
#include "vault/page_path.hpp"
#include "vault/root_identity.hpp"
#include "web/api.hpp"
#include "web/layers/sign_in.hpp"
#include "web/services/access.hpp"

namespace skav::web {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Goes through the list comma by comma: in `W/"a", W/"b"` the second item is found with a leading
// space, which trim takes off before the compare. The last item has no comma, so substr takes all
// that is left and the loop ends there.
bool tag_listed(std::string_view list, std::string_view tag) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (trim(list.substr(0, comma)) == tag) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// The host part of a Host value: "localhost:3000" -> "localhost",
// "[::1]:3000" -> "[::1]".
std::string_view host_part(std::string_view host) {
  // An IPv6 literal has colons of its own, so the cut is made after the bracket, not at the first
  // colon.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

// `name` must be the front of `host`, as host_part returns it. After it may come nothing, or a
// colon with one to five digits: "localhost:3000" passes, "localhost:" and "[::1]x" do not.
bool port_part_ok(std::string_view host, std::string_view name) {
  std::string_view rest = host.substr(name.size());
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return false;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string weak_etag(std::string_view body) { return "W/\"" + merkle::blake3(body).to_hex().substr(0, 16) + "\""; }

http::Layer etag_mw() {
  return [](http::Request& request, http::Next next) {
    const bool get = request.method == http::Method::Get;
    std::optional<std::string> if_none_match;
    // Copied into a string of its own before `next`, because the handler gets the request to
    // change and the header is compared only afterwards.
    if (auto v = http::visible_ascii(request.headers.get("If-None-Match"))) if_none_match = std::string(*v);
    http::Response res = next(request);
    if (!get || res.status != 200 || res.headers.has("ETag")) return res;
    auto type = http::visible_ascii(res.headers.get("Content-Type"));
    // Only the first nine characters count, so "text/html; charset=utf-8" is tagged too.
    if (!type || type->substr(0, 9) != "text/html") return res;
    if (auto cc = http::visible_ascii(res.headers.get("Cache-Control"));
        cc && cc->find("no-store") != std::string_view::npos)
      return res;
    // A page too long to hash goes out whole, untagged.
    if (res.payload().size() > kMaxTaggedBody) return res;
    // A kept page carries the tag worked out when it was kept.
    const std::string_view known = res.known_etag();
    const std::string tag = known.empty() ? weak_etag(res.payload()) : std::string(known);
    if (if_none_match && tag_listed(*if_none_match, tag)) {
      // The 304 keeps the page's other headers, so a cookie or policy set on the page still
      // arrives. Content-Length goes, since it gives the size of a body that is not sent.
      http::Response not_modified(304);
      not_modified.headers = res.headers;
      not_modified.headers.set("ETag", tag);
      not_modified.headers.remove("Content-Length");
      return not_modified;
    }
    res.headers.set("ETag", tag);
    return res;
  };
}

http::Layer security_headers() {
  return [](http::Request& request, http::Next next) {
    http::Response res = next(request);
    // Set after `next`, so that a policy the handler chose for its own answer stands.
    if (!res.headers.has("Content-Security-Policy")) res.headers.set("Content-Security-Policy", kAppCsp);
    return res;
  };
}

bool same_origin(const http::Request& request, const std::optional<std::string>& hostname) {
  const auto origin = request.headers.get("Origin");
  if (!origin) return false;
  const std::string h(request.headers.get("Host").value_or(""));
  // Behind a TLS front (--hostname) the page's origin is https.
  return http::iequals(*origin, "http://" + h) || (hostname && http::iequals(*origin, "https://" + h));
}

http::Layer loopback_guard(std::optional<std::string> hostname) {
  return [hostname = std::move(hostname)](http::Request& request, http::Next next) {
    const std::string_view host = request.headers.get("Host").value_or("");
    const std::string_view name = host_part(host);
    // A missing Host gives an empty name and is refused. The test for an empty `hostname` keeps
    // that so, as two empty strings would otherwise compare equal.
    const bool known = http::iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]" ||
                       (hostname && !hostname->empty() && http::iequals(name, *hostname));
    if (!known || !port_part_ok(host, name)) return http::Response::text(403, "forbidden host");
    const http::Method m = request.method;
    if (m == http::Method::Post || m == http::Method::Put || m == http::Method::Delete) {
      // Presence is tested first because same_origin is also false without an Origin; a write that
      // sends no such header goes on.
      if (request.headers.has("Origin") && !same_origin(request, hostname))
        return http::Response::text(403, "forbidden origin");
    }
    return next(request);
  };
}

namespace {

std::optional<http::Response> refusal_of(std::string_view path, const std::optional<std::string>& fault) {
  if (!fault) return std::nullopt;
  if (path.starts_with("/api/")) return api_error(ErrorKind::Usage, api_code::kInvalidPath, *fault);
  return http::Response::text(400, *fault);
}

}  // namespace

std::optional<http::Response> refuse_page_name(std::string_view path, std::string_view name) {
  return refusal_of(path, vault::page_name_fault(name));
}

std::optional<http::Response> refuse_new_page_name(std::string_view path, std::string_view name) {
  return refusal_of(path, vault::new_page_name_fault(name));
}

http::Layer page_name_guard() {
  return [](http::Request& request, http::Next next) {
    // The captures are there only once a route has matched, so this layer has to run after the
    // matching. Each captured value is checked whatever its name, and the first fault ends the
    // request.
    for (const auto& [name, value] : request.params)
      if (auto refused = refuse_page_name(request.path, value)) return std::move(*refused);
    return next(request);
  };
}

namespace {

// The route that takes every path no other route holds: the page roads.
constexpr std::string_view kPageRoads = "/{*path}";

// Whether `path` ("api/<name>/") is the address of a page or a folder of
// the vault that the page roads answer: a save there (the editor's) always
// is; a read where the caller finds a page or folder. A caller yet to sign
// in goes on to the sign-in, which answers first whatever is there.
bool page_address(const AppState& state, const http::Request& request, std::string_view path) {
  // The shortest address that can name something is "api/x/", six characters; "api/" itself and
  // any form without the trailing slash are left to the API.
  if (path.size() <= 5 || path.back() != '/') return false;
  if (request.method == http::Method::Put) return true;
  if (request.method != http::Method::Get && request.method != http::Method::Head) return false;
  std::optional<Caller> caller;
  if (state.collab) {
    caller = current_caller(state, request);
    if (!caller) return true;
  }
  while (path.ends_with("/")) path.remove_suffix(1);
  // Resolved for this caller, so the answer depends on what they may see. A restricted page counts
  // as there, leaving the page road to answer for it; any other verdict falls through to the
  // folder test.
  const Verdict page = resolve(state, path, gate_caller(state, caller), GateAction::read);
  if (page.seen() == Sight::show || page.seen() == Sight::restricted) return true;
  std::error_code ec;
  // With `ec` a path that cannot be read counts as no folder instead of throwing.
  return state.vault_root && std::filesystem::is_directory(std::filesystem::path(*state.vault_root) / path, ec);
}

}  // namespace

http::Layer api_paths(SharedState state) {
  return [state = std::move(state)](http::Request& request, http::Next next) {
    // Decoded, so that "/api%2Fx" is an API path as "/api/x" is.
    const std::optional<std::string> decoded = http::decode_path(request.path);
    std::string_view path = decoded ? std::string_view(*decoded) : std::string_view(request.path);
    while (path.starts_with("/")) path.remove_prefix(1);
    if (!path.starts_with("api/")) return next(request);
    // An empty route means nothing matched, and the catch-all means only the page roads did;
    // neither is an API route. The router must therefore have set `route` before this layer runs.
    const bool api_route = !request.route.empty() && request.route != kPageRoads;
    if (!api_route) {
      const std::string page = http::decode_page_address(request.path).value_or(std::string(request.path));
      std::string_view address = page;
      while (address.starts_with("/")) address.remove_prefix(1);
      if (page_address(*state, request, address)) return next(request);
      return api_error(ErrorKind::NotFound, api_code::kNotFound, "no API route: /" + std::string(path));
    }
    http::Response answer = next(request);
    // The router's own 405 is bare; the API's carries the envelope.
    if (answer.status == 405 && answer.payload().empty()) {
      // Copied out because `answer` is replaced next, and the header value is a view into it. The
      // new answer has no Allow until it is set again below.
      const std::string allow(answer.headers.get("Allow").value_or(""));
      answer = http::Response::json(
          405, api_error_text(
                   {api_code::kMethodNotAllowed, request.method_text + " is not allowed here; allowed: " + allow, {}}));
      answer.headers.set("Allow", allow);
    }
    return answer;
  };
}

http::Layer vault_in_place(SharedState state) {
  return [state = std::move(state)](http::Request& request, http::Next next) {
    if (!state->root_id) return next(request);
    Status in_place = state->root_id->check();
    if (in_place) return next(request);
    // The path is worked out only once the check has failed, and only to choose the form of the
    // error. One that does not decode is judged as it was sent.
    const std::optional<std::string> decoded = http::decode_path(request.path);
    std::string_view path = decoded ? std::string_view(*decoded) : std::string_view(request.path);
    while (path.starts_with("/")) path.remove_prefix(1);
    if (path.starts_with("api/")) return api_error(in_place.error());
    return http::Response::text(http_status(in_place.error().kind()), in_place.error().message() + "\n");
  };
}

http::Handler after_outside_changes(SharedState state, http::Handler handler) {
  if (!state->watch_sync) return handler;
  return [sync = state->watch_sync, handler = std::move(handler)](http::Request& request) {
    // The result is dropped on purpose: when the time limit runs out the handler still runs, with
    // the index as it then is.
    if (sync->behind()) (void)sync->catch_up(collab::WatchSync::kCatchUpLimit);
    return handler(request);
  };
}

http::QuickAnswer quick_when_current(SharedState state, http::QuickAnswer quick) {
  if (!state->watch_sync) return quick;
  return [sync = state->watch_sync, quick = std::move(quick)](http::Request& request) -> std::optional<http::Response> {
    // Never waits here: declining sends the request to the blocking handler, and the waiting is
    // done there by after_outside_changes.
    if (sync->behind()) return std::nullopt;
    return quick(request);
  };
}

}  // namespace skav::web
