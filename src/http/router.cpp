/*
 * Keeps the route table as a tree of path segments and runs requests through it. A request goes
 * first to prepare, which matches the path, stores the captures and may get an answer from a quick
 * function, and then to handle with the plan prepare returned. That call enters the composed chain
 * of outer layers, which ends in dispatch and the route's handler. Routes that clash or are badly
 * formed are faults when they are added, not when a request comes.
 */
#include "http/router.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/output.hpp"
#include "http/url.hpp"

namespace skav::http {

namespace {

struct MethodRoute {
  Method method;
  Handler handler;
  bool blocking;
  QuickAnswer quick;
};

// Tree nodes, by_pattern and a request's route_slot hold bare pointers to endpoints, so each one
// sits in its own heap block, which stays put when the list grows.
struct Endpoint {
  std::string pattern;
  std::vector<MethodRoute> methods;
  std::string allow;  // the Allow header of a 405

  const MethodRoute* find(Method m) const {
    for (const MethodRoute& r : methods)
      if (r.method == m) return &r;
    // HEAD without a route of its own runs the GET route; the second call asks for Get, so it goes
    // no deeper.
    if (m == Method::Head) return find(Method::Get);
    return nullptr;
  }
  void update_allow() {
    allow.clear();
    bool has_head = find_exact(Method::Head);
    for (const MethodRoute& r : methods) {
      if (!allow.empty()) allow += ',';
      allow += method_name(r.method);
      if (r.method == Method::Get && !has_head) allow += ",HEAD";
    }
  }
  bool find_exact(Method m) const {
    for (const MethodRoute& r : methods)
      if (r.method == m) return true;
    return false;
  }
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  Endpoint* rest = nullptr;
  std::string rest_name;
  Endpoint* here = nullptr;
};

struct Segment {
  std::string_view text;
  std::size_t offset;  // in the path, after the leading "/"
};

[[noreturn]] void fault(const std::string& what) { internal_fault("route table: " + what); }

// The path must begin with "/". "/a/b" gives a at 1 and b at 3, "/" gives one empty segment, and
// "/a/" ends in an empty one, so a trailing slash makes a different path.
std::vector<Segment> split(std::string_view path) {
  std::vector<Segment> out;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back({path.substr(start), start});
      return out;
    }
    out.push_back({path.substr(start, slash - start), start});
    start = slash + 1;
  }
}

struct Match {
  Endpoint* endpoint = nullptr;
  std::vector<std::pair<std::string, std::string_view>> captures;  // raw
};

// Tries the literal child, then the capture, then the rest capture, and steps back when a branch
// fails: with "/a/b" and "/{x}/c", the path "/a/c" goes into a, finds no c, and returns to match
// {x}. A false result leaves the captures as they were.
bool match(const Node& node, std::string_view path, const std::vector<Segment>& segs, std::size_t i, Match& m) {
  if (i == segs.size()) {
    if (!node.here) return false;
    m.endpoint = node.here;
    return true;
  }
  if (auto it = node.literal.find(segs[i].text); it != node.literal.end())
    if (match(*it->second, path, segs, i + 1, m)) return true;
  if (node.param && !segs[i].text.empty()) {
    m.captures.emplace_back(node.param_name, segs[i].text);
    if (match(*node.param, path, segs, i + 1, m)) return true;
    m.captures.pop_back();
  }
  if (node.rest) {
    // For "/files/{*p}" and the path "/files/a/b" the segment a starts at 7, so the capture is
    // "a/b", slash included; "/files/" leaves nothing to capture and does not match.
    std::string_view rest = path.substr(segs[i].offset);
    if (!rest.empty()) {
      m.captures.emplace_back(node.rest_name, rest);
      m.endpoint = node.rest;
      return true;
    }
  }
  return false;
}

}  // namespace

struct Router::Impl {
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::map<std::string, Endpoint*, std::less<>> by_pattern;
  Node root;
  std::vector<Layer> outer;
  Handler entry;  // the outer layers around dispatch
  LogSink log;

  Endpoint& endpoint_for(std::string_view pattern) {
    if (auto it = by_pattern.find(pattern); it != by_pattern.end()) return *it->second;
    if (pattern.empty() || pattern.front() != '/') fault(fmt::format("pattern {} does not begin with /", pattern));
    auto owned = std::make_unique<Endpoint>();
    Endpoint* e = owned.get();
    e->pattern = std::string(pattern);
    endpoints.push_back(std::move(owned));
    by_pattern.emplace(e->pattern, e);
    Node* node = &root;
    std::vector<Segment> segs = split(e->pattern);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i].text;
      // Tested before the plain capture, whose braces it also fits; "{*p}" would otherwise become
      // a capture named "*p".
      if (s.size() >= 3 && s.substr(0, 2) == "{*" && s.back() == '}') {
        if (i + 1 != segs.size()) fault(fmt::format("{}: a rest capture must come last", pattern));
        if (node->rest) fault(fmt::format("{}: two rest captures at one place", pattern));
        node->rest = e;
        node->rest_name = std::string(s.substr(2, s.size() - 3));
        return *e;
      }
      if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        const std::string name(s.substr(1, s.size() - 2));
        // A node keeps one capture name, so "/{id}" beside "/{name}/x" is a fault.
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = name;
        } else if (node->param_name != name) {
          fault(
              fmt::format("{}: capture {{{}}} where another pattern names it {{{}}}", pattern, name, node->param_name));
        }
        node = node->param.get();
        continue;
      }
      auto& child = node->literal[std::string(s)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    node->here = e;
    return *e;
  }

  void add(std::string_view pattern, MethodRoute route) {
    Endpoint& e = endpoint_for(pattern);
    // The exact test lets a HEAD route be added beside GET, which find would already return for
    // it.
    if (e.find_exact(route.method)) fault(fmt::format("{} {} is routed twice", method_name(route.method), pattern));
    e.methods.push_back(std::move(route));
    e.update_allow();
  }

  // Outer layers run around this, so they see its 404, 405 and 500 answers too. Handlers and their
  // route layers throw inside the try and become a 500; an outer layer throws outside it.
  Response dispatch(Request& request) const {
    const auto* e = static_cast<const Endpoint*>(request.route_slot);
    if (!e) return Response::empty(404);
    const MethodRoute* r = e->find(request.method);
    if (!r) {
      Response res = Response::empty(405);
      res.headers.set("Allow", e->allow);
      return res;
    }
    try {
      return r->handler(request);
    } catch (const std::exception& ex) {
      if (log) log(fmt::format("internal error: {} {}: {}", method_name(request.method), e->pattern, ex.what()));
    } catch (...) {
      if (log) log(fmt::format("internal error: {} {}: unknown exception", method_name(request.method), e->pattern));
    }
    return Response::text(500, "internal error");
  }

  // Rebuilds the whole chain from dispatch, each layer around those before it: after adding A and
  // then B, a request passes B, A, then dispatch. The chain holds this Impl's address, which stays
  // the same when the Router moves.
  void compose() {
    Handler h = [this](Request& r) { return dispatch(r); };
    for (const Layer& l : outer) h = [l, inner = std::move(h)](Request& r) { return l(r, Next(inner)); };
    entry = std::move(h);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) { impl_->compose(); }
Router::~Router() = default;
Router::Router(Router&& other) noexcept : impl_(std::move(other.impl_)) {
  // The composed entry refers to the Impl, which moved with the pointer.
}
Router& Router::operator=(Router&& other) noexcept {
  impl_ = std::move(other.impl_);
  return *this;
}

Router& Router::route(Method method, std::string_view pattern, Handler handler, RouteOptions options) {
  // A quick route's answer stands in for the handler, below the layers
  // added later, so that they run on it as on any other.
  if (options.quick)
    handler = [inner = std::move(handler)](Request& request) {
      if (request.quick_answer && *request.quick_answer) {
        Response answer = std::move(**request.quick_answer);
        // Emptied so that a second pass through the handler runs inner instead of sending a
        // moved-from answer.
        request.quick_answer->reset();
        return answer;
      }
      return inner(request);
    };
  impl_->add(pattern, {method, std::move(handler), options.blocking, std::move(options.quick)});
  return *this;
}

// Wraps just the routes present now; ones added later go without it.
Router& Router::route_layer(Layer layer) {
  for (auto& e : impl_->endpoints)
    for (MethodRoute& r : e->methods)
      r.handler = [layer, inner = std::move(r.handler)](Request& req) { return layer(req, Next(inner)); };
  return *this;
}

// Handlers bring their route layers along, but the other router's outer layers and log sink are
// dropped. A method and pattern that both routers have is a fault.
Router& Router::merge(Router other) {
  for (auto& e : other.impl_->endpoints)
    for (MethodRoute& r : e->methods) impl_->add(e->pattern, std::move(r));
  return *this;
}

Router& Router::layer(Layer layer) {
  impl_->outer.push_back(std::move(layer));
  impl_->compose();
  return *this;
}

Router& Router::log(LogSink sink) {
  impl_->log = std::move(sink);
  return *this;
}

Router::Plan Router::prepare(Request& request) const {
  request.route_slot = nullptr;
  request.route.clear();
  request.params.clear();
  request.raw_params.clear();
  const std::string_view path = request.path;
  if (path.empty() || path.front() != '/') return {};
  // A path no route could ever name answers as not found.
  if (!decode_path(path)) return {};
  Match m;
  if (!match(impl_->root, path, split(path), 0, m)) return {};
  for (auto& [name, raw] : m.captures) {
    // Matching ran on the raw path, so an escaped slash does not split a segment; decoding has to
    // come after it.
    auto decoded = decode_path(raw);
    if (!decoded) return {};
    request.raw_params.emplace_back(name, std::string(raw));
    request.params.emplace_back(std::move(name), std::move(*decoded));
  }
  request.route_slot = m.endpoint;
  request.route = m.endpoint->pattern;
  const MethodRoute* r = m.endpoint->find(request.method);
  Plan plan{m.endpoint, r && r->blocking};
  if (plan.blocking && r->quick) {
    // A fault of the quick road is noted and leaves the request to the
    // handler on the pool.
    try {
      plan.answer = r->quick(request);
    } catch (const std::exception& ex) {
      // Drops what the quick function left half done, so the handler starts with nothing carried.
      request.carried.reset();
      if (impl_->log) impl_->log(fmt::format("internal error: quick {}: {}", m.endpoint->pattern, ex.what()));
    } catch (...) {
      request.carried.reset();
      if (impl_->log) impl_->log(fmt::format("internal error: quick {}: unknown exception", m.endpoint->pattern));
    }
    plan.blocking = !plan.answer;
  }
  return plan;
}

// Takes the plan prepare made for this same request. quick_answer points into that plan, so the
// plan must outlive the chain's run, and the pointer is cleared before returning.
Response Router::handle(Request& request, Plan& plan) const {
  request.route_slot = plan.endpoint;
  request.quick_answer = plan.answer ? &plan.answer : nullptr;
  Response res = impl_->entry(request);
  request.quick_answer = nullptr;
  return res;
}

}  // namespace skav::http
