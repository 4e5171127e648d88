// Requests and responses as handlers and layers see them: plain values,
// whole bodies in memory (the server bounds what it reads), headers in the
// order they came or were set.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skav::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

std::string_view method_name(Method m);
Method method_from(std::string_view name);

// ASCII letters compared without case, as header names are.
bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of a name, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of the name with one.
  void set(std::string_view name, std::string_view value);
  // Adds one more value (Set-Cookie, Vary).
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The text of a header value when it holds only tabs and visible ASCII
// (0x20-0x7E); none otherwise, so values with other bytes count as absent.
std::optional<std::string_view> visible_ascii(std::optional<std::string_view> value);

class WebSocket;
class EventStream;
struct Response;

// What the server does with a connection whose request a handler answered
// with an upgrade: it completes the WebSocket handshake and hands the open
// socket to this function, on the server's threads.
using UpgradeHandler = std::function<void(std::shared_ptr<WebSocket>)>;

// A response whose body is written as it comes (server-sent events): the
// server sends the status and headers with a chunked body, then hands the
// open stream to this function, on the server's threads.
using StreamHandler = std::function<void(std::shared_ptr<EventStream>)>;

struct Request {
  Method method = Method::Get;
  std::string method_text;  // as sent
  std::string target;       // as sent: path and query
  std::string path;         // the target's path, still percent-encoded
  std::string query;        // after the first "?", empty without one
  int version = 11;         // 10 or 11
  Headers headers;
  std::string body;
  std::string peer;  // the remote end, "address:port"

  // Captures of the matched route's {name} and {*name} parts, percent-
  // decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // The same captures as written in the target, still percent-encoded.
  std::vector<std::pair<std::string, std::string>> raw_params;
  // The matched route's pattern, empty when none matched.
  std::string route;
  // The router's own notes: the matched route, and a quick route's answer
  // from memory, given where the handler's would be.
  const void* route_slot = nullptr;
  std::optional<Response>* quick_answer = nullptr;
  // What a route's quick function worked out before it declined, for the
  // handler on the blocking pool; empty otherwise.
  std::any carried;

  // The capture named `name`, or none.
  std::optional<std::string_view> param(std::string_view name) const;
  std::optional<std::string_view> raw_param(std::string_view name) const;
  // The page address the capture `name` names: decoded once from the
  // target, "+" a space and "%2B" a plus. Empty when there is no such
  // capture (the router has refused a target whose captures do not decode).
  std::string page_param(std::string_view name) const;
  // Whether the request asks to be upgraded to a WebSocket.
  bool is_websocket_upgrade() const;
};

// A sealed memory file holding a body's bytes, closed with its owner.
class BodyFile {
 public:
  BodyFile() = default;
  BodyFile(BodyFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  BodyFile& operator=(BodyFile&& o) noexcept;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();
  int fd() const { return fd_; }
  // Puts `bytes` in a new file: for a body of at least kMinBytes, while
  // fewer bodies than a quarter of the descriptors allowed (at most
  // kMaxFiles) have one. False when it does not.
  bool fill(std::string_view bytes);
  static constexpr std::size_t kMinBytes = 16 * 1024;
  static constexpr std::size_t kMaxFiles = 1024;

 private:
  int fd_ = -1;
};

// A body kept by whoever made it, with its entity tag when they know it,
// and, once filled, the same bytes in a file that the server hands to the
// socket as the kernel holds them, without a copy.
struct SharedBody {
  std::string bytes;
  std::string etag;
  BodyFile file = {};
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Bytes that last as long as the program (files built into it), sent
  // from where they lie instead of a copy in `body`, which is then empty.
  std::string_view fixed_body;
  // Bytes a keeper (a cache) shares with every answer that sends them,
  // held until the answer is written; `body` is then empty.
  std::shared_ptr<const SharedBody> shared_body;
  // What goes out: `body`, else the shared bytes, else the fixed ones.
  std::string_view payload() const {
    if (!body.empty()) return body;
    return shared_body ? std::string_view(shared_body->bytes) : fixed_body;
  }
  // The entity tag the keeper worked out for what goes out, or empty.
  std::string_view known_etag() const { return body.empty() && shared_body ? std::string_view(shared_body->etag) : ""; }
  // Set by a WebSocket handler: the server upgrades the connection once
  // this response (101) would be sent.
  UpgradeHandler upgrade;
  // Set by a streaming handler; the body above is then not sent. While the
  // stream is open the server writes `heartbeat` every `heartbeat_every`
  // (zero: never), so idle proxies and clients see it alive.
  StreamHandler stream;
  std::string heartbeat;
  std::chrono::milliseconds heartbeat_every{0};

  Response() = default;
  explicit Response(int status_code) : status(status_code) {}

  // A bare status with an empty body.
  static Response empty(int status_code) { return Response(status_code); }
  // A plain-text body, Content-Type "text/plain; charset=utf-8".
  static Response text(int status_code, std::string body);
  // An HTML body, Content-Type "text/html; charset=utf-8".
  static Response html(int status_code, std::string body);
  // A JSON body, Content-Type "application/json".
  static Response json(int status_code, std::string body);
  // Answers a WebSocket upgrade request.
  static Response websocket(UpgradeHandler on_open);
  // A streamed body of Content-Type `content_type`.
  static Response streamed(std::string_view content_type, StreamHandler on_open);
};

}  // namespace skav::http
