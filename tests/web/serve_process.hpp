// One running `skav serve --port 0` on a fixture vault: its port read from
// the start line on standard error, stopped with SIGINT by its process id.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/unique_fd.hpp"
#include "base/proc/proc.hpp"

namespace skav::testing {

class ServeProcess {
 public:
  ServeProcess(const std::string& vault, std::vector<std::string> args = {"--port", "0"},
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
    proc::Command c(SKAV_BINARY);
    c.args({"-d", vault, "serve"});
    c.args(args);
    for (const char* name : {"SKAV_DIR", "SKAV_FORMAT", "SKAV_NO_CACHE", "NO_COLOR", "SKAV_HOSTNAME",
                             "SKAV_SERVER_KEY_SEED", "SKAV_INSECURE_COLLAB"})
      c.env_remove(name);
    for (const auto& [k, v] : env) c.env(k, v);
    c.stdin_mode(proc::Stdio::Null).stdout_mode(proc::Stdio::Pipe).stderr_mode(proc::Stdio::Pipe);
    auto child = c.spawn();
    EXPECT_TRUE(child) << (child ? "" : child.error().error().report());
    if (!child) return;
    child_.emplace(std::move(*child));
    out_reader_ = std::thread([this, fd = child_->stdout_pipe().release()] { pump(fd, out_); });
    err_reader_ = std::thread([this, fd = child_->stderr_pipe().release()] { pump(fd, err_); });
  }
  ~ServeProcess() {
    if (child_ && !status_) {
      child_->kill(SIGKILL);
      child_->wait();
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // The port of the start line, once it is there.
  std::optional<std::uint16_t> port() {
    static const std::regex start("skav serve  \xE2\x86\x92  http://localhost:([0-9]+)\n");
    std::unique_lock lock(mu_);
    std::smatch m;
    const bool seen = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::regex_search(err_, m, start) || closed_ == 2;
    });
    if (!seen || m.empty()) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }
  void interrupt() { child_->kill(SIGINT); }
  // As `kill -9 <pid>`: no handler runs, nothing is flushed.
  void kill_hard() { child_->kill(SIGKILL); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The exit status once the process ends within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto st = child_->wait_for(limit);
    if (!st) return std::nullopt;
    status_ = st->code ? *st->code : 128 + st->signal.value_or(0);
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void pump(int fd, std::string& into) {
    fs::UniqueFd owned(fd);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        into.append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      ++closed_;
    }
    cv_.notify_all();
  }

  std::optional<proc::Child> child_;
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int closed_ = 0;
  std::optional<int> status_;
};

}  // namespace skav::testing
