// Streamable HTTP on our HTTP framework: POST carries one JSON-RPC message
// and gets its answer as application/json (202 for notifications and
// responses), GET opens the session's event stream, DELETE ends the
// session. Sessions live in memory, at most kMaxSessions of them.
#include <algorithm>
#include <any>
#include <chrono>
#include <list>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json/writer.hpp"
#include "base/string_map.hpp"
#include "base/time/time.hpp"
#include "config/common.hpp"
#include "mcp/transport.hpp"
#include "user/random.hpp"

namespace skav::mcp::transport {

namespace {

using http::Method;
using http::Request;
using http::Response;

constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
constexpr int kNoSessionCode = -32000;
constexpr int kSessionNotFoundCode = -32001;
constexpr std::size_t kQuickBodyBytes = 64 * 1024;

// {"error":<error>,"reason":<reason>}, in this order.
Response refusal(int status, std::string_view error, std::string_view reason) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(error);
  w.key("reason");
  w.string(reason);
  w.end_object();
  return Response::json(status, w.take());
}

Response rpc_refusal(int status, int code, std::string_view message) {
  return Response::json(status, jsonrpc::error(nullptr, code, message));
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), ascii_digit); }

// "127.0.0.1", "localhost" or "[::1]", with an optional ":<port>".
bool loopback_authority(std::string_view authority) {
  std::string_view host = authority, rest;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
  return host == "127.0.0.1" || http::iequals(host, "localhost") || host == "[::1]";
}

// The authority of an http or https origin, or none.
std::optional<std::string_view> origin_authority(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.size() > scheme.size() && http::iequals(origin.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = origin.substr(scheme.size());
      if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
      return rest;
    }
  return std::nullopt;
}

bool accepts(const Request& request, std::string_view type) {
  const auto accept = request.headers.get("Accept");
  if (!accept) return false;
  const std::string lowered = text::ascii_lower(*accept);
  return lowered.find(type) != std::string::npos || lowered.find("*/*") != std::string::npos;
}

}  // namespace

Response health(const HealthState& state) {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t uptime =
      now < state.started
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - state.started).count());
  json::Writer w;
  w.begin_object();
  w.key("server");
  w.string(kServerName);
  w.key("status");
  w.string("ok");
  w.key("uptime_seconds");
  w.unsigned_integer(uptime);
  w.key("vault_pages");
  w.unsigned_integer(state.vault_pages);
  w.key("version");
  w.string(config::kSkavVersion);
  w.end_object();
  return Response::json(200, w.take());
}

tl::expected<user::delegate::DelegateClaims, Response> require_bearer(const Request& request,
                                                                      const user::delegate::Issuers& issuers,
                                                                      std::uint64_t now) {
  const auto value = http::visible_ascii(request.headers.get("Authorization"));
  if (!value || value->size() < 7 || value->substr(0, 7) != "Bearer ")
    return tl::unexpected(refusal(401, "unauthorized", "missing or malformed bearer token"));
  auto claims = user::delegate::verify_jwt(value->substr(7), issuers, now);
  if (!claims) return tl::unexpected(refusal(401, "unauthorized", "access denied: " + claims.error().message));
  return std::move(*claims);
}

std::optional<Response> guard_origin(const Request& request, bool loopback_bound) {
  const auto host = request.headers.get("Host");
  if (loopback_bound && (!host || !loopback_authority(*host))) return refusal(403, "forbidden", "host not allowed");
  if (const auto origin = request.headers.get("Origin")) {
    const auto authority = origin_authority(*origin);
    const bool allowed = authority && (loopback_authority(*authority) || (host && http::iequals(*authority, *host)));
    if (!allowed) return refusal(403, "forbidden", "origin not allowed");
  }
  return std::nullopt;
}

// --- sessions ----------------------------------------------------------------

struct HttpService::Sessions {
  struct Entry {
    std::string id;
    std::shared_ptr<http::EventStream> stream;  // the open GET stream, if any
  };
  mutable std::mutex mu;
  std::list<Entry> lru;  // most recently used first
  StringMap<std::list<Entry>::iterator> by_id;

  // A new session; the least recently used ends when the table is full.
  std::string create() {
    std::string id = user::random_hex(16);
    std::shared_ptr<http::EventStream> evicted;
    {
      std::lock_guard lock(mu);
      lru.push_front({id, nullptr});
      by_id.emplace(id, lru.begin());
      if (lru.size() > kMaxSessions) {
        evicted = std::move(lru.back().stream);
        by_id.erase(lru.back().id);
        lru.pop_back();
      }
    }
    if (evicted) evicted->close();
    return id;
  }

  bool touch(std::string_view id) {
    std::lock_guard lock(mu);
    const auto it = by_id.find(id);
    if (it == by_id.end()) return false;
    lru.splice(lru.begin(), lru, it->second);
    return true;
  }

  bool remove(std::string_view id) {
    std::shared_ptr<http::EventStream> stream;
    {
      std::lock_guard lock(mu);
      const auto it = by_id.find(id);
      if (it == by_id.end()) return false;
      stream = std::move(it->second->stream);
      lru.erase(it->second);
      by_id.erase(it);
    }
    if (stream) stream->close();
    return true;
  }

  // Unknown: none; busy: a stream is open already.
  enum class Lookup { Found, Unknown, Busy };
  Lookup find_for_stream(std::string_view id) {
    std::lock_guard lock(mu);
    const auto it = by_id.find(id);
    if (it == by_id.end()) return Lookup::Unknown;
    lru.splice(lru.begin(), lru, it->second);
    return it->second->stream ? Lookup::Busy : Lookup::Found;
  }

  // The session's stream from now on; a session that has ended since, or
  // already streams, closes it at once.
  void attach(const std::string& id, const std::shared_ptr<http::EventStream>& stream) {
    bool taken = false;
    {
      std::lock_guard lock(mu);
      const auto it = by_id.find(id);
      if (it != by_id.end() && !it->second->stream) {
        it->second->stream = stream;
        taken = true;
      }
    }
    if (!taken) stream->close();
  }

  void detach(const std::string& id, const http::EventStream* stream) {
    std::lock_guard lock(mu);
    const auto it = by_id.find(id);
    if (it != by_id.end() && it->second->stream.get() == stream) it->second->stream.reset();
  }

  std::size_t size() const {
    std::lock_guard lock(mu);
    return lru.size();
  }
};

namespace {

struct Endpoint {
  McpServer server;
  HttpOptions options;
  std::shared_ptr<HttpService::Sessions> sessions;

  // The bearer check and the protocol version: the claims (none without
  // auth), or the answer that ends the request here.
  tl::expected<std::optional<user::delegate::DelegateClaims>, Response> admit(const Request& request) const {
    std::optional<user::delegate::DelegateClaims> claims;
    if (options.auth_required) {
      auto checked = require_bearer(request, options.issuers, time::unix_seconds_now());
      if (!checked) return tl::unexpected(std::move(checked.error()));
      claims = std::move(*checked);
    }
    if (const auto version = request.headers.get("MCP-Protocol-Version");
        version && *version != "2025-06-18" && *version != "2025-03-26")
      return tl::unexpected(
          rpc_refusal(400, kNoSessionCode,
                      "Bad Request: Unsupported protocol version (supported versions: 2025-06-18, 2025-03-26)"));
    return claims;
  }

  // The session a request names: its id, or the answer (400 without one,
  // 404 for one that is unknown or has ended).
  tl::expected<std::string_view, Response> session_of(const Request& request) const {
    const auto id = http::visible_ascii(request.headers.get(kSessionHeader));
    if (!id) return tl::unexpected(rpc_refusal(400, kNoSessionCode, "Bad Request: Mcp-Session-Id header is required"));
    return *id;
  }

  // Answered on the socket thread, sparing the hand-offs to the pool and
  // back, which cost more than such an answer: a message the handler
  // answers at hand, or one refused before it gets there. Not under
  // delegated tokens (a confined view may read profiles from disk), nor a
  // large body, whose parse alone would hold the thread, nor a message
  // that makes a session: that waits for the layers' consent. Declining,
  // it leaves the parsed body to post.
  std::optional<Response> quick(Request& request) const {
    if (options.auth_required || request.body.size() > kQuickBodyBytes) return std::nullopt;
    jsonrpc::Parsed parsed = jsonrpc::parse(request.body);
    if (!parsed.message || (!opens_session(*parsed.message) && server.answers_at_hand(*parsed.message)))
      return reply_to(request, parsed);
    request.carried = std::move(parsed);
    return std::nullopt;
  }

  Response post(Request& request) const {
    if (const auto* parsed = std::any_cast<jsonrpc::Parsed>(&request.carried)) return reply_to(request, *parsed);
    return reply_to(request, jsonrpc::parse(request.body));
  }

  static bool opens_session(const jsonrpc::Message& m) {
    return m.kind == jsonrpc::Message::Kind::Request && m.method == "initialize";
  }

  Response reply_to(const Request& request, const jsonrpc::Parsed& parsed) const {
    auto admitted = admit(request);
    if (!admitted) return std::move(admitted.error());
    if (!parsed.message) return Response::json(400, parsed.reply);
    const jsonrpc::Message& m = *parsed.message;
    const bool initialize = opens_session(m);
    std::string created;
    if (initialize && !request.headers.has(kSessionHeader)) {
      created = sessions->create();
    } else {
      auto named = session_of(request);
      if (!named) return std::move(named.error());
      if (!sessions->touch(*named)) return rpc_refusal(404, kSessionNotFoundCode, "Session not found");
      if (initialize) return rpc_refusal(400, jsonrpc::kInvalidRequest, "Invalid Request: Server already initialized");
    }
    std::optional<std::string> answer = server.handle(m, *admitted ? &**admitted : nullptr);
    if (!answer) return Response::empty(202);
    Response r = Response::json(200, std::move(*answer));
    if (initialize) r.headers.set(kSessionHeader, created);
    return r;
  }

  Response get(Request& request) const {
    auto admitted = admit(request);
    if (!admitted) return std::move(admitted.error());
    if (!accepts(request, "text/event-stream"))
      return rpc_refusal(406, kNoSessionCode, "Not Acceptable: Client must accept text/event-stream");
    auto named = session_of(request);
    if (!named) return std::move(named.error());
    switch (sessions->find_for_stream(*named)) {
      case HttpService::Sessions::Lookup::Unknown: return rpc_refusal(404, kSessionNotFoundCode, "Session not found");
      case HttpService::Sessions::Lookup::Busy:
        return rpc_refusal(409, kNoSessionCode, "Conflict: Only one SSE stream is allowed per session");
      case HttpService::Sessions::Lookup::Found: break;
    }
    std::weak_ptr<HttpService::Sessions> table = sessions;
    const std::string id(*named);
    Response r = Response::streamed("text/event-stream", [table, id](std::shared_ptr<http::EventStream> s) {
      const http::EventStream* raw = s.get();
      s->on_close([table, id, raw] {
        if (auto t = table.lock()) t->detach(id, raw);
      });
      s->send(std::string(kRetryLine));
      if (auto t = table.lock()) t->attach(id, s);
      else s->close();
    });
    r.headers.set("Cache-Control", "no-cache");
    r.headers.set(kSessionHeader, *named);
    r.heartbeat = std::string(kKeepAlive);
    r.heartbeat_every = kKeepAliveEvery;
    return r;
  }

  Response del(Request& request) const {
    auto admitted = admit(request);
    if (!admitted) return std::move(admitted.error());
    auto named = session_of(request);
    if (!named) return std::move(named.error());
    if (!sessions->remove(*named)) return rpc_refusal(404, kSessionNotFoundCode, "Session not found");
    return Response::empty(200);
  }
};

}  // namespace

HttpService::HttpService(McpServer server, HttpOptions options) : sessions_(std::make_shared<Sessions>()) {
  const bool loopback = options.host == "127.0.0.1" || options.host == "::1" || options.host == "localhost";
  auto endpoint = std::make_shared<const Endpoint>(Endpoint{server, std::move(options), sessions_});
  http::Router mcp;
  for (std::string_view pattern : {"/mcp", "/mcp/{*rest}"}) {
    // Tools read page files and search: off the socket threads, but for
    // the quick ones.
    mcp.route(Method::Post, pattern, [endpoint](Request& r) { return endpoint->post(r); },
              {.blocking = true, .quick = [endpoint](Request& r) { return endpoint->quick(r); }});
    mcp.route(Method::Get, pattern, [endpoint](Request& r) { return endpoint->get(r); });
    mcp.route(Method::Delete, pattern, [endpoint](Request& r) { return endpoint->del(r); });
  }
  const HealthState state{server.page_count(), server.started()};
  router_.route(Method::Get, "/health", [state](Request&) { return health(state); });
  router_.merge(std::move(mcp));
  // Before anything else, /health too: a page whose name was rebound to
  // this address must not reach the server.
  router_.layer([loopback](Request& r, http::Next next) {
    if (auto refused = guard_origin(r, loopback)) return std::move(*refused);
    return next(r);
  });
}

HttpService::~HttpService() = default;

std::string listening_line(std::string_view host, std::uint16_t port, bool auth_required) {
  return fmt::format("skav-mcp listening on http://{}:{}  (MCP at /mcp, health at /health{})", host, port,
                     auth_required ? ", auth required" : "");
}

Status serve_http(const McpServer& server, const HttpOptions& options, const http::StopSignal& stop,
                  const std::function<void(std::string_view)>& line) {
  // The listener takes addresses only; localhost is the IPv4 loopback.
  auto listener =
      http::Listener::bind_port_option(options.host == "localhost" ? "127.0.0.1" : options.host, options.port);
  if (!listener) return fail(std::move(listener.error()));
  HttpService service(server, options);
  line(listening_line(options.host, listener->port(), options.auth_required));
  http::ServerOptions so;
  so.limits.body_bytes = kMaxPostBytes;
  // Refused as the stdio transport refuses a line over the limit.
  so.too_large_json = jsonrpc::error(nullptr, jsonrpc::kParseError, jsonrpc::kTooLarge);
  return http::Server::run(std::move(*listener), service.router(), stop, so);
}

}  // namespace skav::mcp::transport
