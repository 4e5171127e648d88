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
#include <optional>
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

// A blocking route's answer from memory, or none: the request then goes to
// the blocking pool, with whatever the function left in `request.carried`
// for the handler (a body parsed to choose).
using QuickAnswer = std::function<std::optional<Response>(Request&)>;

struct RouteOptions {
  // The handler may wait on files or child processes: the server runs it
  // on its blocking pool, never on a socket thread.
  bool blocking = false;
  // Of a blocking route, the answer to the requests it has at hand, given
  // on the socket thread and sparing two thread hand-offs. It runs once,
  // before the layers; the layers then run once, on the thread that
  // answers, and its answer stands where the handler's would. So it reads
  // and changes nothing a layer's refusal would have to undo.
  QuickAnswer quick{};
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

  // The route a request meets; fills its params and route, and takes a
  // quick route's answer when it has one.
  struct Plan {
    const void* endpoint = nullptr;  // opaque: the matched route, or none
    bool blocking = false;
    std::optional<Response> answer{};  // the quick answer, given by handle
  };
  Plan prepare(Request& request) const;
  // Answers a request through every layer.
  Response handle(Request& request, Plan& plan) const;
  Response handle(Request& request) const {
    Plan plan = prepare(request);
    return handle(request, plan);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skav::http
