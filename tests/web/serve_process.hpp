// One running `skav serve --port 0` on a fixture vault: its port read from
// the start line on standard error, stopped with SIGINT by its process id.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "support/child_output.hpp"

namespace skav::testing {

class ServeProcess {
 public:
  // `runner`: a program and its arguments that start skav (as another
  // user, say); none: skav itself.
  ServeProcess(const std::string& vault, std::vector<std::string> args = {"--port", "0"},
               const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::vector<std::string>& runner = {}) {
    proc::Command c(runner.empty() ? std::string(SKAV_BINARY) : runner.front());
    if (!runner.empty()) {
      c.args(std::vector<std::string>(runner.begin() + 1, runner.end()));
      c.arg(SKAV_BINARY);
    }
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
    out_.start(std::move(child_->stdout_pipe()));
    err_.start(std::move(child_->stderr_pipe()));
  }
  ~ServeProcess() {
    if (child_ && !status_) {
      child_->kill(SIGKILL);
      child_->wait();
    }
    out_.join();
    err_.join();
  }

  // The port of the start line, once it is there.
  std::optional<std::uint16_t> port() {
    static const std::regex start("skav serve  \xE2\x86\x92  http://localhost:([0-9]+)\n");
    std::smatch m;
    const auto found = [&](const std::string& err) { return std::regex_search(err, m, start); };
    if (!err_.wait_until(found)) return std::nullopt;
    const std::string err = err_.text();
    if (!found(err)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }
  void interrupt() { child_->kill(SIGINT); }
  void terminate() { child_->kill(SIGTERM); }
  // As `kill -9 <pid>`: no handler runs, nothing is flushed.
  void kill_hard() { child_->kill(SIGKILL); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The exit status once the process ends within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto st = child_->wait_for(limit);
    if (!st) return std::nullopt;
    status_ = st->code ? *st->code : 128 + st->signal.value_or(0);
    out_.join();
    err_.join();
    return status_;
  }
  std::string err() { return err_.text(); }
  std::string out() { return out_.text(); }
  // Waits (a minute at most) until standard error holds `text`.
  bool wait_err(const std::string& text) {
    return err_.wait_until([&](const std::string& err) { return err.find(text) != std::string::npos; });
  }

 private:
  std::optional<proc::Child> child_;
  OutputPump out_, err_;
  std::optional<int> status_;
};

}  // namespace skav::testing
