// The routes of `serve`: each area of the web layer adds its own, one
// statement each, to the sign-in, administration, main or WebSocket
// router; the application (web/app.hpp) merges them inside the response
// layers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/router.hpp"
#include "web/app_state.hpp"

namespace skav::web {

// The router a route joins: sign-in routes pass the rate limit, the
// administration ones the administrator check, the main ones the login
// and CSRF layers; the WebSocket router has no layer.
enum class Area : std::uint8_t { sign_in, admin, main, ws };

struct RouteOptions {
  // The handler may wait on files or child processes (most do).
  bool blocking = true;
  // The handler asks the access gate itself, or shows nothing of any page.
  // In collaborative mode a route that is not gated answers 501: a reader
  // must not see a page (or its name, in a sidebar or card) that the
  // policy hides.
  bool gated = true;
  // Of a blocking route, its answer from memory, given on the socket
  // thread, or none for the handler on the pool (see http::RouteOptions).
  std::function<std::optional<http::Response>(const AppState&, http::Request&)> quick{};
};

struct Route {
  Area area;
  http::Method method;
  std::string path;
  http::Handler handler;
  RouteOptions options;
};

// The routes as the areas add them, over one state.
class RouteSet {
 public:
  RouteSet(SharedState state, http::LogSink log) : state_(std::move(state)), log_(std::move(log)) {}

  // One route. The handler takes (const AppState&, Request&), (const
  // SharedState&, Request&) or the request alone.
  template <class F>
  RouteSet& add(Area area, http::Method method, std::string_view path, F handler, RouteOptions options = {}) {
    routes_.push_back({area, method, std::string(path), bind(std::move(handler)), options});
    return *this;
  }

  const SharedState& state() const { return state_; }
  const http::LogSink& log() const { return log_; }
  const std::vector<Route>& all() const { return routes_; }

 private:
  template <class F>
  http::Handler bind(F f) const {
    if constexpr (std::is_invocable_v<F&, const SharedState&, http::Request&>)
      return [s = state_, f = std::move(f)](http::Request& r) { return f(s, r); };
    else if constexpr (std::is_invocable_v<F&, const AppState&, http::Request&>)
      return [s = state_, f = std::move(f)](http::Request& r) { return f(*s, r); };
    else return http::Handler(std::move(f));
  }

  SharedState state_;
  http::LogSink log_;
  std::vector<Route> routes_;
};

// The answer of a route that cannot serve here (a live-editing socket
// without its stores, an ungated route in collaborative mode).
http::Response not_available_yet();

}  // namespace skav::web
