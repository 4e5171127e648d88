// Routing: a table from method and path pattern to handler, with layers.
//
//   Router r;
//   r.route(Method::Get, "/api/pages/{*slug}", get_page, {.blocking = true});
//   r.route_layer(require_login);        // wraps the routes present now
//   app.merge(std::move(r)).layer(csp);  // wraps everything the router answers
//
// Patterns are split at "/": a literal segment, "{name}" (one segment) or
// "{*name}" (the rest of the path, at least one byte, as the last part).
// Fixed segments win over captures and captures over the rest, whatever
// the order of adding. A path that matches no pattern answers 404; a
// matched path without the method answers 405 with Allow. GET routes also
// answer HEAD. Captures are percent-decoded; a path whose decoded form
// holds NUL or is not UTF-8 answers 404.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace skav::http {

using Handler = std::function<Response(Request&)>;
using LogSink = std::function<void(std::string_view line)>;

// The rest of a layer's chain.
class Next {
 public:
  explicit Next(const Handler& rest) : rest_(&rest) {}
  Response operator()(Request& request) const { return (*rest_)(request); }

 private:
  const Handler* rest_;
};

using Layer = std::function<Response(Request&, Next)>;

struct RouteOptions {
  // The handler may wait on files or child processes: the server runs it
  // on its blocking pool, never on a socket thread.
  bool blocking = false;
  // Of a blocking route, the requests it answers without waiting (from
  // memory): those run on the socket thread, sparing two thread hand-offs.
  std::function<bool(const Request&)> quick{};
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adding the same method and pattern twice is a programming fault.
  Router& route(Method method, std::string_view pattern, Handler handler, RouteOptions options = {});
  // Wraps every route present now; of several, the one added last runs first.
  Router& route_layer(Layer layer);
  // Takes over every route of `other`, with the layers they already have.
  Router& merge(Router other);
  // Wraps all this router answers, 404 and 405 included; of several, the
  // one added last is outermost.
  Router& layer(Layer layer);
  // Where unexpected failures of handlers are reported, one line each.
  Router& log(LogSink sink);

  // The route a request meets; fills its params and route.
  struct Plan {
    const void* endpoint = nullptr;  // opaque: the matched route, or none
    bool blocking = false;
  };
  Plan prepare(Request& request) const;
  // Answers a request through every layer.
  Response handle(Request& request, const Plan& plan) const;
  Response handle(Request& request) const { return handle(request, prepare(request)); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skav::http
