#include "mcp/transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/text/text.hpp"

namespace skav::mcp::transport {

namespace {

constexpr int kPipeBytes = 1 << 20;

// False once the reader has gone away.
bool write_line(int fd, std::string& line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Session {
 public:
  Session(const McpServer& server, int out_fd) : server_(server), out_fd_(out_fd) {}

  // False when the session ends here: the output closed, or the start
  // failed (then `failure` says why).
  bool line(std::string_view text) {
    if (text::trim_ascii_space(text).empty()) return true;
    jsonrpc::Parsed parsed = jsonrpc::parse(text);
    if (!parsed.message) return send(parsed.reply);
    const jsonrpc::Message& m = *parsed.message;
    if (!initialized_) {
      // A ping may come before the session starts; it starts nothing.
      const bool ping = m.kind == jsonrpc::Message::Kind::Request && m.method == "ping";
      if (ping) {
        std::optional<std::string> answer = server_.handle(m);
        return !answer || send(*answer);
      }
      if (m.kind != jsonrpc::Message::Kind::Request || m.method != "initialize") {
        failure = "MCP initialisation failed: expected an initialize request, got " +
                  (m.method.empty() ? std::string("a response") : "'" + m.method + "'");
        return false;
      }
      initialized_ = true;
    }
    std::optional<std::string> answer = server_.handle(m);
    return !answer || send(*answer);
  }

  bool too_large() {
    std::string reply = jsonrpc::error(nullptr, jsonrpc::kParseError, jsonrpc::kTooLarge);
    return send(reply);
  }

  bool initialized() const { return initialized_; }
  std::string failure;

 private:
  bool send(std::string& text) { return write_line(out_fd_, text); }

  const McpServer& server_;
  int out_fd_;
  bool initialized_ = false;
};

}  // namespace

Status serve_stdio(const McpServer& server, int in_fd, int out_fd) {
  // Pipelined calls fill a default 64 KiB pipe in a dozen page answers and
  // then wait on the client at every write; a wider pipe lets both sides
  // run. A pipe that cannot grow (or no pipe at all) works as it is.
  ::fcntl(out_fd, F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(in_fd, F_SETPIPE_SZ, kPipeBytes);
  Session session(server, out_fd);
  std::string pending;    // the start of a line not ended yet
  bool skipping = false;  // inside a line already refused as too large
  std::string buffer(1 << 16, '\0');
  auto finish = [&]() -> Status {
    if (!session.failure.empty()) return fail(session.failure);
    return {};
  };
  for (;;) {
    const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno).context("reading the MCP input"));
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (skipping) {
        if (lf != std::string_view::npos) skipping = false;
      } else if (pending.size() + part.size() > jsonrpc::kMaxMessageBytes) {
        pending.clear();
        if (!session.too_large()) return finish();
        skipping = lf == std::string_view::npos;
      } else if (lf == std::string_view::npos) {
        pending.append(part);
      } else if (pending.empty()) {
        if (!session.line(part)) return finish();
      } else {
        pending.append(part);
        const bool go_on = session.line(pending);
        pending.clear();
        if (!go_on) return finish();
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
    }
  }
  // A last message without its line feed still counts.
  if (!skipping && !pending.empty() && !session.line(pending)) return finish();
  if (!session.initialized())
    return fail(session.failure.empty() ? "MCP initialisation failed: the input ended before an initialize request"
                                        : session.failure);
  return {};
}

}  // namespace skav::mcp::transport
