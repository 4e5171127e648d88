// The server side of bench/http_bench.sh: a constant 1 KiB HTML page on
// 127.0.0.1 through every layer a page of `serve` passes (the three route
// layers, the loopback guard, the content security policy, entity tags and
// compression), with four socket threads. Prints the port, serves until
// SIGINT or SIGTERM.
//
//   http_server_bench [port]
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "http/compression.hpp"
#include "http/server.hpp"
#include "web/layers/layers.hpp"

using namespace skav;

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::stoi(argv[1]) : 0);
  std::string page = "<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n";
  while (page.size() < 1024 - 15) page += "<p>skav bench</p>\n";
  page.resize(1024 - 15, ' ');
  page += "</body></html>\n";

  http::Router r;
  r.route(http::Method::Get, "/bench.html", [page](http::Request&) { return http::Response::html(200, page); });
  auto pass = [](http::Request& q, http::Next next) { return next(q); };
  r.route_layer(pass).route_layer(pass).route_layer(pass);
  r.layer(web::loopback_guard());
  r.layer(web::security_headers());
  r.layer(web::etag_mw());
  r.layer(http::compression());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  http::StopSignal stop;
  std::thread([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.request();
  }).detach();

  auto listener = http::Listener::bind("127.0.0.1", port);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().report().c_str());
    return 1;
  }
  std::printf("%u\n", listener->port());
  std::fflush(stdout);
  http::ServerOptions options;
  options.io_threads = 4;
  auto done = http::Server::run(std::move(*listener), r, stop, options);
  return done ? 0 : 1;
}
