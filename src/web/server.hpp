// The web server of `serve`: names where the application listens, binds
// and serves it until the stop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace skav::web {

struct ServeTarget {
  std::string host;  // "127.0.0.1", or "0.0.0.0" in collaborative mode opened to all
  std::uint16_t port = 3000;
  // Bound by listen_target before anything names the port (port 0 then
  // names the real one); without it the server binds after the start line.
  std::optional<http::Listener> bound;
};

// "skav serve  →  http://localhost:<port>".
std::string start_line(std::uint16_t port);

// Waits for `ready`, prints the start line through `err_line`, binds (a
// failure is the socket's error), tells `on_listening` the port, and
// serves until `stop`.
Status run_server(const http::Router& app, ServeTarget target, const http::StopSignal& stop,
                  const std::function<void(std::string_view)>& err_line, const std::function<void()>& ready,
                  const std::function<void(std::uint16_t)>& on_listening = {}, http::ServerOptions options = {});

}  // namespace skav::web
