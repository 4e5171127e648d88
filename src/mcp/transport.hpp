// The transports the handler runs on. Over standard input and output: one
// JSON-RPC message per line each way, an answer written out as soon as it
// is made, until the client closes its input. Over streamable HTTP: any
// number of sessions under /mcp, a health probe at /health, and, when
// delegated tokens are in force, a bearer check in front of /mcp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/server.hpp"
#include "user/delegate.hpp"

namespace skav::mcp::transport {

// Reads messages from `in_fd` and writes answers to `out_fd` until the
// input ends. The first message must be the initialize request: input
// that ends before it, or another first message, fails the start. A line
// longer than jsonrpc::kMaxMessageBytes is answered with a parse error and
// skipped; a closed output ends the session like a closed input.
Status serve_stdio(const McpServer& server, int in_fd = 0, int out_fd = 1);

// Every bound of the HTTP transport on what clients send or hold.
inline constexpr std::size_t kMaxSessions = 1024;                   // then the least recently used ends
inline constexpr std::size_t kMaxPostBytes = std::size_t{4} << 20;  // a larger body: 413
inline constexpr std::chrono::seconds kKeepAliveEvery{15};          // comment lines on an open event stream
inline constexpr std::string_view kRetryLine = "retry: 3000\n\n";
inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

struct HttpOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3100;
  user::delegate::Issuers issuers;
  bool auth_required = false;
};

// The health probe's state, fixed when the server starts.
struct HealthState {
  std::uint64_t vault_pages = 0;
  std::chrono::steady_clock::time_point started;
};

// GET /health: {"server","status","uptime_seconds","vault_pages","version"}.
http::Response health(const HealthState& state);

// The claims of the request's bearer token, or the 401 answer.
tl::expected<user::delegate::DelegateClaims, http::Response> require_bearer(const http::Request& request,
                                                                            const user::delegate::Issuers& issuers,
                                                                            std::uint64_t now);

// Whether a request may come from where it says: bound to a loopback
// host, its Host names a loopback host (any port); an Origin, when sent,
// is a loopback origin or the Host's own. Else the 403 answer.
std::optional<http::Response> guard_origin(const http::Request& request, bool loopback_bound);

// The sessions of the streamable-HTTP service, and the router over them.
class HttpService {
 public:
  HttpService(McpServer server, HttpOptions options);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  const http::Router& router() const { return router_; }

  struct Sessions;

 private:
  std::shared_ptr<Sessions> sessions_;
  http::Router router_;
};

// "skav-mcp listening on http://<host>:<port>  (MCP at /mcp, health at /health[, auth required])".
std::string listening_line(std::string_view host, std::uint16_t port, bool auth_required);

// Binds, prints the listening line with the port bound (through `line`),
// and serves until `stop` is requested; only a failure returns early.
Status serve_http(const McpServer& server, const HttpOptions& options, const http::StopSignal& stop,
                  const std::function<void(std::string_view)>& line);

}  // namespace skav::mcp::transport
