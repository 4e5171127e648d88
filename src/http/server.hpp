// The HTTP/1.1 server: a listening socket, connections served as
// coroutines on a few socket threads, handlers of blocking routes on a
// bounded pool, and a graceful stop.
//
//   auto listener = http::Listener::bind("127.0.0.1", 0);   // port 0: any free port
//   http::StopSignal stop;                                   // stop.request() from anywhere
//   http::Server::run(std::move(*listener), router, stop, {});
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/router.hpp"

namespace skav::http {

// Every bound on what a client may send or hold.
struct Limits {
  std::size_t header_bytes = 16 * 1024;            // request line and headers; above: 431
  std::size_t body_bytes = 10'485'760;             // any body; above: 413, empty
  std::chrono::milliseconds read_timeout{30'000};  // the whole head from its first byte; then the body
  std::chrono::milliseconds idle_timeout{60'000};  // a kept-alive connection between requests
  // Open connections in all and of one client address. When either is
  // reached a new connection takes the place of the oldest one that is
  // only waiting for or reading a request (the client's own, else one of
  // the client holding most); with none such it is closed at once.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_client = 256;
  std::chrono::milliseconds drain{10'000};  // in-flight requests after a stop
  std::size_t websocket_message_bytes = 16 * 1024 * 1024;
};

struct ServerOptions {
  Limits limits;
  unsigned io_threads = 0;    // 0: one per core, at most 4
  unsigned pool_threads = 0;  // 0: one per core, at least 4
  LogSink log;                // failures of the server itself
  // The JSON body of the 413 that refuses a body over `limits.body_bytes`
  // (a protocol's own error); empty for an empty 413.
  std::string too_large_json;
};

// A stop request shared between the server and whoever ends it. Safe from
// any thread, also before the server runs; a request is never undone.
class StopSignal {
 public:
  StopSignal();
  void request() const;
  bool requested() const;

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A bound, listening TCP socket.
class Listener {
 public:
  // Binds and listens; port 0 takes a free port. The error is the
  // socket's ("Address already in use (os error 98)").
  static Result<Listener> bind(std::string_view host, std::uint16_t port);
  // The same for a command whose port comes from `--port`: a port another
  // server holds is said so, naming the port and the option.
  static Result<Listener> bind_port_option(std::string_view host, std::uint16_t port);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }
  int release();

 private:
  Listener(int fd, std::string host, std::uint16_t port) : fd_(fd), host_(std::move(host)), port_(port) {}
  int fd_ = -1;
  std::string host_;
  std::uint16_t port_ = 0;
};

class Server {
 public:
  // Serves until `stop` is requested: then stops accepting, closes idle
  // connections and WebSockets, lets requests in progress finish for
  // `limits.drain`, closes the rest and returns.
  static Status run(Listener listener, const Router& router, const StopSignal& stop, const ServerOptions& options);
  // The same on a new listener.
  static Status run(std::string_view host, std::uint16_t port, const Router& router, const StopSignal& stop,
                    const ServerOptions& options);
};

// A WebSocket connection after the upgrade. Messages are text; a binary
// message closes the socket with code 1003 (unsupported data) and never
// reaches on_message. Callbacks run on the server's threads, one at a
// time per socket.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues a text message; safe from any thread, after a close a no-op.
  virtual void send(std::string text) = 0;
  virtual void on_message(std::function<void(std::string message)> callback) = 0;
  // Once, when the socket has closed from either end.
  virtual void on_close(std::function<void()> callback) = 0;
  // Ends the socket with a close frame carrying `code` (RFC 6455: 1000
  // normal, 1001 going away, 1008 policy, 1011 server error) and `reason`
  // (cut to the 123 bytes a frame holds), once the messages queued before
  // it are written; what is sent after it is dropped.
  virtual void close(std::uint16_t code, std::string_view reason) = 0;
  // Messages queued by send and not yet written, so that a sender can
  // hold back from a client that does not read.
  virtual std::size_t backlog() const = 0;
  // After each queued message has been written (or dropped at a close).
  virtual void on_sent(std::function<void()> callback) = 0;
  // The request that opened the socket (path, params, headers).
  virtual const Request& request() const = 0;
};

// The open body of a streamed response. Text is sent as one chunk each,
// in order; callbacks run on the server's threads.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Queues a chunk; safe from any thread, after a close a no-op. A client
  // that lets kMaxQueued chunks pile up unread is cut off.
  virtual void send(std::string text) = 0;
  // Once, when the stream has ended from either end.
  virtual void on_close(std::function<void()> callback) = 0;
  virtual void close() = 0;
  static constexpr std::size_t kMaxQueued = 64;
};

}  // namespace skav::http
