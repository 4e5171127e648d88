// The server on Boost.Asio and Boost.Beast, which no header of this module
// names. Each socket thread runs an I/O context of its own, and each
// connection is one coroutine on one of them, so a connection's work never
// needs a lock; handlers of blocking routes run on the pool and resume the
// connection afterwards.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace skav::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// --- stop ------------------------------------------------------------------

struct StopSignal::State {
  std::mutex mu;
  bool requested = false;
  std::vector<std::function<void()>> callbacks;

  // Runs `cb` once the stop is requested (at once when it already is).
  void on_request(std::function<void()> cb) {
    std::unique_lock lock(mu);
    if (requested) {
      lock.unlock();
      cb();
      return;
    }
    callbacks.push_back(std::move(cb));
  }
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::request() const {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lock(state_->mu);
    if (state_->requested) return;
    state_->requested = true;
    cbs.swap(state_->callbacks);
  }
  for (auto& cb : cbs) cb();
}

bool StopSignal::requested() const {
  std::lock_guard lock(state_->mu);
  return state_->requested;
}

// --- listener ----------------------------------------------------------------

Result<Listener> Listener::bind(std::string_view host, std::uint16_t port) {
  const std::string h(host);
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr); inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return fail(fmt::format("invalid bind address: {}", host));
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  const std::uint16_t real = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                               : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return Listener(fd, h, real);
}

Result<Listener> Listener::bind_port_option(std::string_view host, std::uint16_t port) {
  auto bound = bind(host, port);
  if (!bound && bound.error().kind() == ErrorKind::Conflict)
    return fail(Error::problem(ErrorKind::Conflict,
                               fmt::format("port {} is in use (another server?): choose one with --port", port)));
  return bound;
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), host_(std::move(other.host_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    host_ = std::move(other.host_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() { return std::exchange(fd_, -1); }

// --- the server --------------------------------------------------------------

namespace {

using Exec = asio::io_context::executor_type;

struct Core;

// What a WebSocket or a streamed body holds of its connection. Their
// handles may outlive the server, so the Asio objects are released on the
// connection's own thread once the last coroutine using them has returned,
// while the context still runs; after that a call through the handle posts
// nothing.
template <class Stream>
class ConnectionHold {
 public:
  explicit ConnectionHold(Stream stream) : exec_(stream.get_executor()), stream_(std::in_place, std::move(stream)) {}

  // On the context, before the stream is released.
  Stream& stream() { return *stream_; }
  bool held() const { return stream_.has_value(); }

  // From any thread; false once released, and then `f` never runs.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(mu_);
    if (released_) return false;
    asio::post(exec_, std::forward<F>(f));
    return true;
  }

  // On the context: a coroutine that uses the stream begins and ends. The
  // count starts at one, for the coroutine that owns the connection.
  void enter() { ++users_; }
  void leave() {
    if (--users_ > 0) return;
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    stream_.reset();
  }

 private:
  std::mutex mu_;
  bool released_ = false;
  asio::any_io_executor exec_;
  std::optional<Stream> stream_;
  int users_ = 1;
};

class Socket final : public WebSocket, public std::enable_shared_from_this<Socket> {
 public:
  Socket(ws::stream<beast::tcp_stream> stream, Request request)
      : hold_(std::move(stream)), request_(std::move(request)) {}

  // Messages go out in the order of the calls, from whichever threads:
  // each joins the queue at once. (Posted from the socket's own thread, a
  // message would wait until the running handler returns, and one another
  // thread sent meanwhile would go out first: a page's first sync
  // overtaken by a later batch.) Only the writer's start is posted.
  void send(std::string text) override {
    backlog_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(queue_mu_);
      if (closed_ || close_) {
        backlog_.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(text));
      if (writing_) return;
      writing_ = true;
    }
    hold_.post([self = shared_from_this()] { self->start_writing(); });
  }
  void on_message(std::function<void(std::string)> callback) override { on_message_ = std::move(callback); }
  void on_close(std::function<void()> callback) override { on_close_ = std::move(callback); }
  std::size_t backlog() const override { return backlog_.load(std::memory_order_relaxed); }
  void on_sent(std::function<void()> callback) override {
    hold_.post([self = shared_from_this(), cb = std::move(callback)]() mutable { self->on_sent_ = std::move(cb); });
  }
  void close(std::uint16_t code, std::string_view reason) override {
    std::string why(reason.substr(0, kMaxCloseReason));
    // A cut in the middle of a character would make the frame invalid.
    while (!why.empty() && reason.size() > why.size() &&
           (static_cast<unsigned char>(reason[why.size()]) & 0xC0) == 0x80)
      why.pop_back();
    {
      std::lock_guard lock(queue_mu_);
      if (closed_ || close_) return;
      close_ = ws::close_reason(static_cast<ws::close_code>(code), why);
      if (writing_) return;  // the writer sends it after the queue
      writing_ = true;
    }
    hold_.post([self = shared_from_this()] { self->start_writing(); });
  }
  const Request& request() const override { return request_; }
  // Its handshake done: a close frame may be sent.
  bool accepted() const { return accepted_.load(); }
  void mark_accepted() { accepted_ = true; }

  void close_now() {
    if (!hold_.held()) return;
    beast::error_code ec;
    beast::get_lowest_layer(stream()).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream()).socket().close(ec);
  }

  // On the context.
  void start_writing() {
    {
      std::lock_guard lock(queue_mu_);
      if (closed_) {
        writing_ = false;
        return;
      }
    }
    hold_.enter();
    asio::co_spawn(hold_.stream().get_executor(), write_loop(), asio::detached);
  }

  awaitable<void> write_loop() {
    auto self = shared_from_this();
    for (;;) {
      std::string message;
      std::optional<ws::close_reason> closing;
      {
        std::lock_guard lock(queue_mu_);
        if (!closed_ && queue_.empty() && close_ && !close_sent_) {
          close_sent_ = true;
          closing = close_;
        } else if (queue_.empty() || closed_) {
          writing_ = false;
          break;
        } else {
          message = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (closing) {
        // The close goes last; the read loop ends once the peer answers
        // it (or the handshake's time runs out). writing_ stays set: nothing
        // is written after it.
        auto [cec] = co_await stream().async_close(*closing, tuple_awaitable);
        (void)cec;
        break;
      }
      stream().text(true);
      auto [ec, n] = co_await stream().async_write(asio::buffer(message), tuple_awaitable);
      sent_one();
      if (ec) {
        std::lock_guard lock(queue_mu_);
        writing_ = false;
        break;
      }
    }
    hold_.leave();
  }

  void sent_one() {
    backlog_.fetch_sub(1, std::memory_order_relaxed);
    if (on_sent_) on_sent_();
  }

  awaitable<void> read_loop() {
    auto self = shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await stream().async_read(buffer, tuple_awaitable);
      if (ec) break;
      if (stream().got_binary()) {
        // Text only: a binary message ends the socket with "unsupported
        // data" before any of it is read as text.
        auto [cec] = co_await stream().async_close(
            ws::close_reason(ws::close_code::unknown_data, "binary messages are not accepted"), tuple_awaitable);
        (void)cec;
        break;
      }
      if (on_message_) on_message_(beast::buffers_to_string(buffer.data()));
    }
    std::size_t dropped = 0;
    {
      std::lock_guard lock(queue_mu_);
      closed_ = true;
      dropped = queue_.size();
      queue_.clear();
    }
    for (; dropped > 0; --dropped) sent_one();
    if (auto cb = std::move(on_close_)) cb();
    on_message_ = nullptr;
    on_sent_ = nullptr;
    hold_.leave();
  }

  ws::stream<beast::tcp_stream>& stream() { return hold_.stream(); }

 private:
  ConnectionHold<ws::stream<beast::tcp_stream>> hold_;
  Request request_;
  std::function<void(std::string)> on_message_;
  std::function<void()> on_close_;
  std::function<void()> on_sent_;
  std::atomic<std::size_t> backlog_{0};
  std::mutex queue_mu_;  // for the three below
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<ws::close_reason> close_;  // asked for: sent after the queue
  bool close_sent_ = false;
  std::atomic<bool> accepted_{false};
  static constexpr std::size_t kMaxCloseReason = 123;
};

// A streamed body: the connection's socket once its chunked head is out.
// Everything runs on the connection's context.
class Streamer final : public EventStream, public std::enable_shared_from_this<Streamer> {
 public:
  explicit Streamer(beast::tcp_stream stream) : hold_(std::move(stream)) {}

  void send(std::string text) override {
    hold_.post([self = shared_from_this(), text = std::move(text)]() mutable { self->enqueue(std::move(text)); });
  }
  void on_close(std::function<void()> callback) override { on_close_ = std::move(callback); }
  void close() override {
    hold_.post([self = shared_from_this()] { self->close_now(); });
  }

  void close_now() {
    if (!hold_.held()) return;
    beast::error_code ec;
    stream().socket().shutdown(tcp::socket::shutdown_both, ec);
    stream().socket().close(ec);
  }

  beast::tcp_stream& stream() { return hold_.stream(); }

  // Until the client goes away or the stream is closed; what the client
  // sends meanwhile is read and dropped.
  awaitable<void> run(std::string heartbeat, std::chrono::milliseconds every) {
    auto self = shared_from_this();
    asio::steady_timer timer(stream().get_executor());
    if (every.count() > 0) {
      heartbeat_timer_ = &timer;
      hold_.enter();
      asio::co_spawn(stream().get_executor(), beat(std::move(heartbeat), every), asio::detached);
    }
    std::array<char, 1024> sink;
    for (;;) {
      auto [ec, n] = co_await stream().async_read_some(asio::buffer(sink), tuple_awaitable);
      if (ec) break;
    }
    closed_ = true;
    queue_.clear();
    close_now();
    if (auto cb = std::move(on_close_)) cb();
    // The beat holds the timer: wait until it has let go.
    while (heartbeat_timer_) {
      timer.cancel();
      co_await asio::post(stream().get_executor(), use_awaitable);
    }
    hold_.leave();
  }

 private:
  void enqueue(std::string text) {
    if (closed_ || text.empty()) return;
    if (queue_.size() >= kMaxQueued) {
      close_now();
      return;
    }
    queue_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      hold_.enter();
      asio::co_spawn(stream().get_executor(), write_loop(), asio::detached);
    }
  }

  awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      auto [ec, n] = co_await asio::async_write(stream(), bhttp::make_chunk(asio::buffer(chunk)), tuple_awaitable);
      if (ec) {
        close_now();
        break;
      }
    }
    writing_ = false;
    hold_.leave();
  }

  awaitable<void> beat(std::string heartbeat, std::chrono::milliseconds every) {
    auto self = shared_from_this();
    while (!closed_) {
      heartbeat_timer_->expires_after(every);
      auto [ec] = co_await heartbeat_timer_->async_wait(tuple_awaitable);
      if (ec || closed_) break;
      enqueue(heartbeat);
    }
    heartbeat_timer_ = nullptr;
    hold_.leave();
  }

  ConnectionHold<beast::tcp_stream> hold_;
  asio::steady_timer* heartbeat_timer_ = nullptr;  // run's own, while the beat uses it
  std::function<void()> on_close_;
  std::mutex queue_mu_;  // for the three below
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<ws::close_reason> close_;  // asked for: sent after the queue
  bool close_sent_ = false;
  std::atomic<bool> accepted_{false};
  static constexpr std::size_t kMaxCloseReason = 123;
};

// The remote address of a connection, without the port: who a client is
// for the per-client cap.
std::string client_of(const tcp::socket& s) {
  beast::error_code ec;
  const tcp::endpoint ep = s.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

// How long a stop waits for a WebSocket's peer to answer its close frame.
constexpr std::chrono::milliseconds kStopCloseWait{500};

struct Connection {
  Connection(tcp::socket s, std::uint64_t serial)
      : stream(std::move(s)), exec(stream.get_executor()), client(client_of(stream.socket())), serial(serial) {}
  beast::tcp_stream stream;            // moved into the WebSocket on an upgrade
  asio::any_io_executor exec;          // the connection's context, for work from other threads
  std::shared_ptr<Socket> socket;      // after an upgrade
  std::shared_ptr<Streamer> streamer;  // while a streamed body is open
  bool idle = true;                    // waiting for a request: closed at once on a stop
  bool upgraded = false;
  bool no_delay = false;       // TCP_NODELAY set
  const std::string client;    // the peer's address
  const std::uint64_t serial;  // the order of acceptance
  // Waiting for a request or still reading it: nothing of the client's is
  // being answered, so a full server may close it to make room. Set on
  // the connection's own thread, read by the accept loop.
  std::atomic<bool> reading{true};
  bool evicting = false;  // chosen to make room (Core::mu)

  // On the connection's strand.
  void close_now() {
    if (socket) {
      socket->close_now();
      return;
    }
    if (streamer) {
      streamer->close_now();
      return;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

struct Core {
  Core(const Router& r, const ServerOptions& o, unsigned io_threads, unsigned pool_threads)
      : contexts(make_contexts(io_threads)),
        pool(pool_threads),
        router(r),
        limits(o.limits),
        too_large_json(o.too_large_json),
        log(o.log),
        accept_exec(contexts[0]->get_executor()),
        acceptor(accept_exec),
        drain_timer(accept_exec) {
    for (auto& c : contexts) guards.emplace_back(c->get_executor());
  }

  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    // One thread each: the context needs no locking of its own.
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Keep every context running until the stop has ended the last connection.
  std::vector<asio::executor_work_guard<Exec>> guards;
  std::size_t next_context = 0;
  asio::thread_pool pool;
  const Router& router;
  Limits limits;
  std::string too_large_json;
  LogSink log;
  Exec accept_exec;  // the acceptor, the stop and the drain timer live here
  tcp::acceptor acceptor;
  asio::steady_timer drain_timer;

  // On accept_exec, once the stop has ended every connection.
  void finish() {
    drain_timer.cancel();
    for (auto& g : guards) g.reset();
  }

  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Per client address: its connections, and how many of them are being
  // closed to make room (counted until they have gone).
  struct ClientCount {
    std::size_t open = 0;
    std::size_t evicting = 0;
  };
  std::unordered_map<std::string, ClientCount> clients;
  std::size_t evicting = 0;
  std::uint64_t next_serial = 0;
  bool stopping = false;
  std::atomic<bool> stopping_now{false};  // the same, read without the lock

  void note(std::string_view line) {
    if (log) log(line);
  }

  bool is_stopping() const { return stopping_now.load(std::memory_order_relaxed); }

  // Runs on the accept strand.
  void begin_stop() {
    std::vector<std::shared_ptr<Connection>> idle;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      stopping_now = true;
      for (auto& [p, w] : connections)
        if (auto c = w.lock()) idle.push_back(std::move(c));
    }
    beast::error_code ec;
    acceptor.close(ec);
    // Nothing in flight: nothing to wait for.
    if (idle.empty()) {
      finish();
      return;
    }
    for (auto& c : idle)
      asio::post(c->exec, [c] {
        // A WebSocket is told why, with a close frame; the drain timer
        // ends one whose peer does not answer it.
        if (c->socket && c->socket->accepted()) {
          c->socket->close(1001, "the server is stopping");
          // A peer that does not answer the close is not waited for.
          auto timer = std::make_shared<asio::steady_timer>(c->exec, kStopCloseWait);
          timer->async_wait([c, timer](beast::error_code) { c->close_now(); });
        } else if (c->idle || c->upgraded) {
          c->close_now();
        }
      });
    drain_timer.expires_after(limits.drain);
    drain_timer.async_wait([this](beast::error_code e) {
      if (e) return;
      std::vector<std::shared_ptr<Connection>> rest;
      {
        std::lock_guard lock(mu);
        for (auto& [p, w] : connections)
          if (auto c = w.lock()) rest.push_back(std::move(c));
      }
      for (auto& c : rest) asio::post(c->exec, [c] { c->close_now(); });
    });
  }

  // Under mu: the connection no longer counts as one being closed.
  void unmark_evicting(Connection& c) {
    if (!c.evicting) return;
    c.evicting = false;
    --evicting;
    --clients[c.client].evicting;
  }

  // Under mu, for a new connection of `client`: whether it may be served,
  // making room when the client or the server is full. Room is made by
  // closing the oldest connection that is only waiting for or reading a
  // request (nothing of it is being answered) — the client's own when it
  // holds its share, else one of the client holding most — so that one
  // client sending slowly, or holding connections idle, never keeps out
  // another, nor its own fresh request.
  bool admit(const std::string& client) {
    const auto live = [](const ClientCount& n) { return n.open - n.evicting; };
    const auto found = clients.find(client);
    const bool client_full = found != clients.end() && live(found->second) >= limits.max_connections_per_client;
    const bool server_full = connections.size() - evicting >= limits.max_connections;
    if (!client_full && !server_full) return true;
    std::string from = client;
    if (!client_full) {
      std::size_t most = 0;
      for (const auto& [name, n] : clients)
        if (live(n) > most) most = live(n), from = name;
    }
    // The oldest of `from`; a full server takes another client's when
    // `from` has none to give.
    std::shared_ptr<Connection> victim;
    const auto rank = [&](const Connection& c) { return std::pair(c.client != from, c.serial); };
    for (auto& [p, w] : connections) {
      auto c = w.lock();
      if (!c || c->evicting || !c->reading.load(std::memory_order_relaxed)) continue;
      if (client_full && c->client != from) continue;
      if (!victim || rank(*c) < rank(*victim)) victim = std::move(c);
    }
    if (!victim) return false;
    victim->evicting = true;
    ++evicting;
    ++clients[victim->client].evicting;
    // On its own thread, where its state cannot change meanwhile: one whose
    // request was read since is answered and left alone.
    asio::post(victim->exec, [this, victim] {
      if (victim->reading.load(std::memory_order_relaxed)) {
        victim->close_now();
        return;
      }
      std::lock_guard lock(mu);
      unmark_evicting(*victim);
    });
    return true;
  }

  void forget(Connection* c) {
    bool last = false;
    {
      std::lock_guard lock(mu);
      if (connections.erase(c) > 0) {
        unmark_evicting(*c);
        auto n = clients.find(c->client);
        if (n != clients.end() && --n->second.open == 0) clients.erase(n);
      }
      last = stopping && connections.empty();
    }
    if (last) asio::post(accept_exec, [this] { finish(); });
  }

  Response answer(Request& request, Router::Plan& plan) {
    try {
      return router.handle(request, plan);
    } catch (const std::exception& e) {
      note(fmt::format("internal error: {} {}: {}", request.method_text, request.route, e.what()));
    } catch (...) {
      note(fmt::format("internal error: {} {}: unknown exception", request.method_text, request.route));
    }
    return Response::text(500, "internal error");
  }

  awaitable<void> accept_loop();
  awaitable<void> serve(std::shared_ptr<Connection> c);
  // The steps of serve: reading a request, and the three ways an answer
  // goes out.
  awaitable<bool> read_request(Connection& c, beast::flat_buffer& buffer,
                               bhttp::request_parser<bhttp::string_body>& parser);
  awaitable<void> websocket_session(Connection& c, Request request, Response res,
                                    bhttp::request_parser<bhttp::string_body>& parser);
  awaitable<void> chunked_stream(Connection& c, Response res);
  awaitable<bool> write_answer(Connection& c, const Request& request, Response& res, bool keep);
  awaitable<beast::error_code> write_from_file(Connection& c, bhttp::status status, unsigned version,
                                               const Response& res, bool keep);
};

std::string peer_of(const tcp::socket& s) {
  beast::error_code ec;
  const tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return {};
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

Request to_request(bhttp::request<bhttp::string_body>& in, std::string peer) {
  Request r;
  r.method_text = std::string(in.method_string());
  r.method = method_from(r.method_text);
  r.target = std::string(in.target());
  std::string_view t = r.target;
  // The absolute form names the server too: its authority stands for the
  // Host header, whatever that says (RFC 9112 section 3.2.2), so that the
  // Host guard judges the server the client asked for.
  std::optional<std::string_view> authority;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && iequals(t.substr(0, scheme.size()), scheme)) {
      const std::size_t slash = t.find_first_of("/?", scheme.size());
      authority =
          t.substr(scheme.size(), slash == std::string_view::npos ? std::string_view::npos : slash - scheme.size());
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  const std::size_t q = t.find('?');
  r.path = std::string(t.substr(0, q));
  if (r.path.empty()) r.path = "/";
  r.query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  r.version = static_cast<int>(in.version());
  for (const auto& f : in) r.headers.add(f.name_string(), f.value());
  if (authority) r.headers.set("Host", *authority);
  r.body = std::move(in.body());
  r.peer = std::move(peer);
  return r;
}

bool header_safe(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

template <class Message>
void copy_headers(Message& out, const Headers& headers) {
  for (const Headers::Field& f : headers.fields()) {
    if (f.name.empty() || !header_safe(f.name) || !header_safe(f.value)) continue;
    if (iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding") || iequals(f.name, "Connection"))
      continue;
    out.insert(f.name, f.value);
  }
}

// Where a request's head breaks the rules of RFC 9112 that the parser
// lets pass: the status to refuse it with, 0 when it is sound. `raw` is
// the head as it came, `head` as parsed.
int head_refusal(std::string_view raw, const bhttp::request_parser<bhttp::string_body>& parser) {
  // Obsolete line folding: a field line that starts with white space.
  const std::size_t end = raw.find("\r\n\r\n");
  for (std::size_t at = raw.find("\r\n"); at != std::string_view::npos && at < end; at = raw.find("\r\n", at + 2)) {
    if (at + 2 < raw.size() && (raw[at + 2] == ' ' || raw[at + 2] == '\t')) return 400;
  }
  const auto& head = parser.get();
  if (head.count(bhttp::field::host) > 1) return 400;
  if (head.count(bhttp::field::transfer_encoding) > 0) {
    // Only chunked is decoded: any other coding is not implemented.
    for (auto [f, last] = head.equal_range(bhttp::field::transfer_encoding); f != last; ++f) {
      for (auto coding : bhttp::token_list(f->value())) {
        if (!beast::iequals(coding, "chunked")) return 501;
      }
    }
    if (!parser.chunked()) return 400;
  }
  return 0;
}

// A bare answer to a request the server would not read, then the end of
// the connection. `json`, when given, is its body.
awaitable<void> refuse(beast::tcp_stream& stream, int status, std::string_view json = {}) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), 11};
  out.keep_alive(false);
  if (!json.empty()) {
    out.set(bhttp::field::content_type, "application/json");
    out.body() = std::string(json);
  }
  out.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  co_await bhttp::async_write(stream, out, tuple_awaitable);
  // Reads what the client still sends, so the answer is not lost to a
  // reset: a client that writes its whole body before it reads (most do)
  // would meet one on its next write. Bounded in bytes and in time; a
  // client that pauses for a second is done.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  constexpr std::size_t kDrainBytes = std::size_t{256} << 20;
  const auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::array<char, 64 * 1024> sink;
  std::size_t drained = 0;
  while (drained < kDrainBytes && std::chrono::steady_clock::now() < drain_until) {
    stream.expires_after(std::chrono::seconds(1));
    auto [e, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (e) break;
    drained += n;
  }
}

awaitable<void> Core::accept_loop() {
  for (;;) {
    asio::io_context& target = *contexts[next_context++ % contexts.size()];
    auto [ec, socket] = co_await acceptor.async_accept(target.get_executor(), tuple_awaitable);
    if (ec) {
      if (!acceptor.is_open() || is_stopping()) co_return;
      // Out of descriptors and the like: wait a little and go on.
      asio::steady_timer pause(accept_exec, std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mu);
      c = std::make_shared<Connection>(std::move(socket), next_serial++);
      if (stopping || !admit(c->client)) {
        c->close_now();
        continue;
      }
      connections.emplace(c.get(), c);
      ++clients[c->client].open;
    }
    asio::co_spawn(c->exec, serve(c), asio::detached);
  }
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Reads one request into `parser`, taking what `buffer` holds first. False
// when the connection is done: closed, timed out, or refused here (a head
// or body over its limit, a malformed request).
awaitable<bool> Core::read_request(Connection& c, beast::flat_buffer& buffer, RequestParser& parser) {
  if (buffer.size() == 0) {
    c.stream.expires_after(limits.idle_timeout);
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
    if (ec) co_return false;
    buffer.commit(n);
  }
  c.idle = false;
  // One deadline for the whole head from its first byte, not one per read:
  // a client sending a line now and then must not hold the connection.
  const auto head_deadline = std::chrono::steady_clock::now() + limits.read_timeout;
  // The whole head in the buffer before it is parsed: the parser folds
  // obsolete line folding away, so that is looked for in the raw bytes.
  const auto raw = [&] { return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()); };
  while (raw().find("\r\n\r\n") == std::string_view::npos && buffer.size() <= limits.header_bytes) {
    c.stream.expires_at(head_deadline);
    auto [rec, n] = co_await c.stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
    if (rec) co_return false;
    buffer.commit(n);
  }
  const std::string head_bytes(raw().substr(0, std::min(raw().find("\r\n\r\n"), buffer.size())));
  parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  parser.body_limit(limits.body_bytes);
  // A request already whole in the buffer is parsed without a wait.
  beast::error_code ec;
  int refusal = 0;
  while (buffer.size() > 0 && !parser.is_done()) {
    const bool had_head = parser.is_header_done();
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (!had_head && parser.is_header_done() && !ec) {
      if ((refusal = head_refusal(head_bytes + "\r\n\r\n", parser)) != 0) break;
    }
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (refusal != 0) {
    co_await refuse(c.stream, refusal);
    co_return false;
  }
  if (!ec && !parser.is_done()) {
    c.stream.expires_after(limits.read_timeout);
    auto [rec, n] = co_await bhttp::async_read(c.stream, buffer, parser, tuple_awaitable);
    ec = rec;
  }
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await refuse(c.stream, 431);
    } else if (ec == bhttp::error::body_limit) {
      co_await refuse(c.stream, 413, too_large_json);
    } else if (ec != beast::error::timeout && ec != asio::error::operation_aborted &&
               ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
               ec != bhttp::error::partial_message) {
      co_await refuse(c.stream, 400);
    }
    co_return false;
  }
  c.stream.expires_never();
  c.reading.store(false, std::memory_order_relaxed);
  co_return true;
}

// The connection becomes the answer's WebSocket until it closes.
awaitable<void> Core::websocket_session(Connection& c, Request request, Response res, RequestParser& parser) {
  UpgradeHandler on_open = std::move(res.upgrade);
  ws::stream<beast::tcp_stream> wss(std::move(c.stream));
  // Small messages each way: none may wait for the other side's ACK.
  beast::error_code nd;
  beast::get_lowest_layer(wss).socket().set_option(tcp::no_delay(true), nd);
  wss.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
  wss.read_message_max(limits.websocket_message_bytes);
  wss.set_option(ws::stream_base::decorator([&res](ws::response_type& out) { copy_headers(out, res.headers); }));
  auto socket = std::make_shared<Socket>(std::move(wss), std::move(request));
  c.socket = socket;
  c.upgraded = true;
  auto [aec] = co_await socket->stream().async_accept(parser.get(), tuple_awaitable);
  if (aec) co_return;
  if (is_stopping()) {
    socket->close_now();
    co_return;
  }
  socket->mark_accepted();
  on_open(socket);
  co_await socket->read_loop();
}

// The answer's head, then its chunks as the handler sends them, until the
// stream ends.
awaitable<void> Core::chunked_stream(Connection& c, Response res) {
  StreamHandler on_open = std::move(res.stream);
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), 11};
  copy_headers(head, res.headers);
  head.chunked(true);
  head.keep_alive(false);
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  auto [he, hn] = co_await bhttp::async_write_header(c.stream, sr, tuple_awaitable);
  if (he) co_return;
  auto streamer = std::make_shared<Streamer>(std::move(c.stream));
  c.streamer = streamer;
  c.upgraded = true;  // a stop closes it like a WebSocket
  if (is_stopping()) {
    streamer->close_now();
    co_return;
  }
  on_open(streamer);
  co_await streamer->run(std::move(res.heartbeat), res.heartbeat_every);
}

// A plain answer. False when the connection is done.
awaitable<bool> Core::write_answer(Connection& c, const Request& request, Response& res, bool keep) {
  const auto status = static_cast<bhttp::status>(res.status);
  const unsigned version = request.version == 10 ? 10 : 11;
  beast::error_code wec;
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  if (request.method == Method::Head || bodiless) {
    bhttp::response<bhttp::empty_body> out{status, version};
    copy_headers(out, res.headers);
    if (!bodiless) out.content_length(res.payload().size());
    out.keep_alive(keep);
    auto [e, w] = co_await bhttp::async_write(c.stream, out, tuple_awaitable);
    wec = e;
  } else if (res.body.empty() && res.shared_body && res.shared_body->file.fd() >= 0) {
    wec = co_await write_from_file(c, status, version, res, keep);
  } else if (res.body.empty() && !res.payload().empty()) {
    // A body that lies in the program or in a keeper's hands goes out from
    // where it lies; `res` holds it until written.
    const std::string_view bytes = res.payload();
    bhttp::response<bhttp::span_body<const char>> out{status, version};
    copy_headers(out, res.headers);
    out.body() = bhttp::span_body<const char>::value_type(bytes.data(), bytes.size());
    out.prepare_payload();
    out.keep_alive(keep);
    if (bytes.size() > 64 * 1024) c.stream.expires_after(limits.read_timeout);
    auto [e, w] = co_await bhttp::async_write(c.stream, out, tuple_awaitable);
    wec = e;
  } else {
    bhttp::response<bhttp::string_body> out{status, version};
    copy_headers(out, res.headers);
    out.body() = std::move(res.body);
    out.prepare_payload();
    out.keep_alive(keep);
    // A small answer fits the socket's buffer; a large one must not wait
    // forever on a client that does not read.
    if (out.body().size() > 64 * 1024) c.stream.expires_after(limits.read_timeout);
    auto [e, w] = co_await bhttp::async_write(c.stream, out, tuple_awaitable);
    wec = e;
  }
  if (wec) co_return false;
  if (!keep) {
    beast::error_code ec2;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec2);
    co_return false;
  }
  co_return true;
}

// A kept body that lies in a memory file: the head, then the file handed
// to the socket, whose buffers then hold the file's own pages rather than
// a copy. The head waits for the body (MSG_MORE); the last piece of the
// body goes out at once (no Nagle delay, which would hold it until the
// client acknowledges what came before). What the socket does not take at
// once goes out as bytes. (sendfile has no MSG_NOSIGNAL: the program
// ignores SIGPIPE.)
awaitable<beast::error_code> Core::write_from_file(Connection& c, bhttp::status status, unsigned version,
                                                   const Response& res, bool keep) {
  const std::string& bytes = res.shared_body->bytes;
  bhttp::response<bhttp::empty_body> head{status, version};
  copy_headers(head, res.headers);
  head.content_length(bytes.size());
  head.keep_alive(keep);
  std::ostringstream text;
  text << head.base();
  const std::string head_text = std::move(text).str();
  auto& socket = c.stream.socket();
  beast::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  const int fd = socket.native_handle();
  if (!c.no_delay) {
    socket.set_option(tcp::no_delay(true), ec);
    c.no_delay = !ec;
    ec = {};
  }
  std::size_t head_sent = 0;
  while (!ec && head_sent < head_text.size()) {
    const ssize_t n = ::send(fd, head_text.data() + head_sent, head_text.size() - head_sent, MSG_MORE | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head_sent += static_cast<std::size_t>(n);
  }
  off_t sent = 0;
  while (!ec && head_sent == head_text.size() && static_cast<std::size_t>(sent) < bytes.size()) {
    const ssize_t n = ::sendfile(fd, res.shared_body->file.fd(), &sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  if (head_sent == head_text.size() && static_cast<std::size_t>(sent) >= bytes.size()) co_return beast::error_code{};
  c.stream.expires_after(limits.read_timeout);
  const std::array<asio::const_buffer, 2> rest{
      asio::buffer(head_text.data() + head_sent, head_text.size() - head_sent),
      asio::buffer(bytes.data() + sent, bytes.size() - static_cast<std::size_t>(sent))};
  auto [we, wn] = co_await asio::async_write(c.stream, rest, tuple_awaitable);
  co_return we;
}

// Request after request until the connection ends: read, answer (on the
// blocking pool when the route asks), then a WebSocket session, a chunked
// stream or a plain answer.
awaitable<void> Core::serve(std::shared_ptr<Connection> c) {
  const std::string peer = peer_of(c->stream.socket());
  beast::flat_buffer buffer;
  for (;;) {
    c->idle = true;
    c->reading.store(true, std::memory_order_relaxed);
    if (is_stopping()) break;
    RequestParser parser;
    if (!co_await read_request(*c, buffer, parser)) break;
    Request request = to_request(parser.get(), peer);
    Router::Plan plan = router.prepare(request);
    Response res;
    if (plan.blocking) {
      res = co_await asio::co_spawn(
          pool, [this, &request, &plan]() -> awaitable<Response> { co_return answer(request, plan); }, use_awaitable);
    } else {
      res = answer(request, plan);
    }

    if (res.upgrade && request.is_websocket_upgrade()) {
      co_await websocket_session(*c, std::move(request), std::move(res), parser);
      break;
    }
    if (res.upgrade) res = Response::empty(400);  // an upgrade answer to a plain request

    if (res.stream && request.method != Method::Head && request.version == 11) {
      co_await chunked_stream(*c, std::move(res));
      break;
    }
    // A stream that cannot be one (HEAD, HTTP/1.0) answers its head alone.
    if (res.stream) res.stream = nullptr;

    const bool keep = parser.get().keep_alive() && !is_stopping();
    if (!co_await write_answer(*c, request, res, keep)) break;
  }
  c->close_now();
  forget(c.get());
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Status Server::run(Listener listener, const Router& router, const StopSignal& stop, const ServerOptions& options) {
  const unsigned io_threads = options.io_threads ? options.io_threads : std::min(4u, cores());
  const unsigned pool_threads = options.pool_threads ? options.pool_threads : std::max(4u, cores());
  auto core = std::make_unique<Core>(router, options, io_threads, pool_threads);
  const bool v6 = listener.host().find(':') != std::string::npos;
  const int fd = listener.release();
  beast::error_code ec;
  core->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(fmt::format("cannot listen: {}", ec.message()));
  }
  Core* raw = core.get();
  asio::co_spawn(core->accept_exec, core->accept_loop(), asio::detached);
  // The stop may come from any thread, also a signal thread; the server
  // ends once the accept loop and the last connection have.
  stop.state()->on_request([raw] { asio::post(raw->accept_exec, [raw] { raw->begin_stop(); }); });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([raw, i] { raw->contexts[i]->run(); });
  core->contexts[0]->run();
  for (auto& t : threads) t.join();
  core->pool.join();
  return {};
}

Status Server::run(std::string_view host, std::uint16_t port, const Router& router, const StopSignal& stop,
                   const ServerOptions& options) {
  auto listener = Listener::bind(host, port);
  if (!listener) return fail(std::move(listener.error()));
  return run(std::move(*listener), router, stop, options);
}

}  // namespace skav::http
