/*
 * Announces the server's address, binds its socket unless the caller already did, and runs the
 * HTTP server until the stop signal.
 */
#include "web/server.hpp"

#include <fmt/format.h>

namespace skav::web {

std::string start_line(std::uint16_t port) { return fmt::format("skav serve  →  http://localhost:{}", port); }

Status run_server(const http::Router& app, ServeTarget target, const http::StopSignal& stop,
                  const std::function<void(std::string_view)>& err_line, const std::function<void()>& ready,
                  const std::function<void(std::uint16_t)>& on_listening, http::ServerOptions options) {
  // Read before target.bound is moved from below; a listener already bound knows the real port.
  const std::uint16_t port = target.bound ? target.bound->port() : target.port;
  if (ready) ready();
  err_line(start_line(port));
  std::optional<http::Listener> listener = std::move(target.bound);
  if (!listener) {
    auto bound = http::Listener::bind(target.host, target.port);
    if (!bound) return fail(std::move(bound.error()));
    listener.emplace(std::move(*bound));
  }
  if (on_listening) on_listening(port);
  // Without a log of its own the server writes through err_line.
  if (!options.log) options.log = err_line;
  return http::Server::run(std::move(*listener), app, stop, options);
}

}  // namespace skav::web
