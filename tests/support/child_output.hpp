// A child process's output pipe read on a thread of its own into one text
// that tests can watch grow, and a child whose standard output is gathered
// so (the Node helpers the tests drive).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/unique_fd.hpp"
#include "base/proc/proc.hpp"

namespace skav::testing {

class OutputPump {
 public:
  OutputPump() = default;
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;
  ~OutputPump() { join(); }

  // Reads `fd` (taken over) until end of file.
  void start(fs::UniqueFd fd) {
    thread_ = std::thread([this, owned = std::move(fd)] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(owned.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          text_.append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
      }
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      cv_.notify_all();
    });
  }
  // Waits until the pipe is closed.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Whether `done` holds of the text within `limit`; gives up early once
  // the pipe is closed and it does not.
  bool wait_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return done(text_) || closed_; });
    return done(text_);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool closed_ = false;
  std::thread thread_;
};

// A started child whose standard output is gathered; its other streams
// are as the command set them. The destructor waits a minute for the end,
// then kills it.
class PipedChild {
 public:
  explicit PipedChild(proc::Command command) {
    command.stdout_mode(proc::Stdio::Pipe);
    auto child = command.spawn();
    EXPECT_TRUE(child) << (child ? "" : child.error().error().report());
    if (!child) return;
    child_.emplace(std::move(*child));
    out_.start(std::move(child_->stdout_pipe()));
  }
  ~PipedChild() {
    if (child_ && !child_->wait_for(std::chrono::seconds(60))) child_->kill(SIGKILL);
    out_.join();
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool started() const { return child_.has_value(); }
  OutputPump& out() { return out_; }
  // The whole output once the child has ended (or a minute has passed).
  std::string finish() {
    if (child_) child_->wait_for(std::chrono::seconds(60));
    out_.join();
    return out_.text();
  }

 private:
  std::optional<proc::Child> child_;
  OutputPump out_;
};

}  // namespace skav::testing
