// A small HTTP client over a plain socket for the server tests: it sends
// exactly the bytes it is given, so tests can also send what no client
// library would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace skav::testing {

inline std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(lower_ascii(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class Conn {
 public:
  // `from`: the loopback address to connect from ("127.0.0.2"), so that a
  // test can be two clients; none: the system's choice.
  explicit Conn(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads what arrives within `wait`; false at the end of the stream.
  bool read_some(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until the peer closes or `limit` passes; true when it closed.
  bool wait_closed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
      if (!read_some(std::chrono::milliseconds(50))) return true;
    return false;
  }
  // One whole answer (Content-Length framed, or to the end of the stream);
  // `head` for an answer without a body.
  std::optional<Reply> reply(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    bool open = true;
    for (;;) {
      if (auto r = parse(head, !open)) return r;
      if (!open || std::chrono::steady_clock::now() >= end) return std::nullopt;
      open = read_some(std::chrono::milliseconds(50));
    }
  }
  std::optional<Reply> roundtrip(std::string_view request, bool head = false) {
    if (!send(request)) return std::nullopt;
    return reply(head);
  }
  const std::string& received() const { return in_; }
  int fd() const { return fd_; }

 private:
  std::optional<Reply> parse(bool head, bool closed) {
    const std::size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Reply r;
    std::string_view head_text(in_.data(), end);
    std::size_t line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    std::size_t pos = line_end == std::string_view::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      std::size_t e = head_text.find("\r\n", pos);
      if (e == std::string_view::npos) e = head_text.size();
      std::string_view line = head_text.substr(pos, e - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        r.headers.emplace(lower_ascii(std::string(line.substr(0, colon))), std::string(v));
      }
      pos = e + 2;
    }
    std::size_t body_len = 0;
    const bool bodiless = head || r.status == 204 || r.status == 304 || r.status < 200;
    if (!bodiless) {
      if (auto cl = r.header("content-length")) {
        body_len = std::stoul(*cl);
      } else if (!closed) {
        return std::nullopt;
      } else {
        body_len = in_.size() - end - 4;
      }
    }
    if (in_.size() < end + 4 + body_len) return std::nullopt;
    r.body = in_.substr(end + 4, body_len);
    in_.erase(0, end + 4 + body_len);
    return r;
  }

  int fd_ = -1;
  std::string in_;
};

}  // namespace skav::testing
