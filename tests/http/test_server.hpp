// An in-process server on 127.0.0.1 with a free port, stopped when the
// test ends.
#pragma once

#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "http/server.hpp"

namespace skav::testing {

// Runs a server on a thread of its own: the constructor binds the listener and notes its port,
// then moves the listener into the thread, which runs until `stop()`, called by the destructor
// too, requests the signal and joins.
class TestServer {
 public:
  explicit TestServer(http::Router router, http::ServerOptions options = {}) : router_(std::move(router)) {
    auto listener = http::Listener::bind("127.0.0.1", 0);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().report());
    if (!listener) return;
    port_ = listener->port();
    thread_ = std::thread([this, l = std::move(*listener), options]() mutable {
      status_ = http::Server::run(std::move(l), router_, stop_, options);
    });
  }
  ~TestServer() { stop(); }

  std::uint16_t port() const { return port_; }
  void stop() {
    stop_.request();
    // Not joinable after a failed bind or an earlier `stop()`, so a repeated call has nothing to
    // join.
    if (thread_.joinable()) thread_.join();
  }
  const http::StopSignal& signal() const { return stop_; }
  bool ended_well() const { return status_.has_value(); }

 private:
  http::Router router_;
  http::StopSignal stop_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Written by the thread, so `ended_well()` must wait until `stop()` has joined it.
  Status status_;
};

}  // namespace skav::testing
