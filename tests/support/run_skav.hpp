// Runs the built skav binary for end-to-end tests.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"

namespace skav::testing {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

namespace detail {

// The standard error of the skav runs of the current test, printed when one
// of its assertions fails, so that a failing check of a run's output or
// status shows what skav said (a sanitizer report, an error) even where the
// assertion does not stream it.
class ChildStderr : public ::testing::EmptyTestEventListener {
 public:
  static ChildStderr& instance() {
    static ChildStderr* listener = [] {
      auto* l = new ChildStderr;  // owned by gtest's listener list
      ::testing::UnitTest::GetInstance()->listeners().Append(l);
      return l;
    }();
    return *listener;
  }

  void record(const std::vector<std::string>& args, const std::string& err) {
    std::lock_guard held(lock_);
    std::string line = "skav";
    for (const std::string& a : args) line += " " + a;
    runs_.push_back({std::move(line), err});
  }

  void OnTestStart(const ::testing::TestInfo&) override {
    std::lock_guard held(lock_);
    runs_.clear();
    shown_ = 0;
  }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::lock_guard held(lock_);
    // Each run is shown once, however many of its checks fail.
    for (; shown_ < runs_.size(); ++shown_) {
      const auto& [command, err] = runs_[shown_];
      std::fprintf(stderr, "--- stderr of `%s`%s\n%s%s", command.c_str(), err.empty() ? " (empty)" : "", err.c_str(),
                   err.empty() || err.back() == '\n' ? "" : "\n");
    }
    std::fflush(stderr);
  }

 private:
  struct Child {
    std::string command;
    std::string err;
  };
  std::mutex lock_;
  std::vector<Child> runs_;
  std::size_t shown_ = 0;
};

}  // namespace detail

// Runs skav with `args`; `env` entries are set on top of a cleaned
// environment (the SKAV_* variables and NO_COLOR of the caller are removed
// so tests do not depend on who runs them). A `wrapper` (a program and its
// arguments) runs skav in its stead.
inline Run run_skav(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& cwd = "",
                    const std::vector<std::string>& wrapper = {}) {
  proc::Command c(wrapper.empty() ? std::string(SKAV_BINARY) : wrapper.front());
  if (!wrapper.empty()) {
    c.args({wrapper.begin() + 1, wrapper.end()});
    c.arg(SKAV_BINARY);
  }
  c.args(args);
  for (const char* name : {"SKAV_DIR", "SKAV_FORMAT", "SKAV_NO_CACHE", "NO_COLOR", "SKAV_HOSTNAME",
                           "SKAV_SERVER_KEY_SEED", "SKAV_CAP_SITE_URL", "SKAV_CAP_PAIR_PHRASE"})
    c.env_remove(name);
  for (const auto& [k, v] : env) c.env(k, v);
  if (!cwd.empty()) c.cwd(cwd);
  auto r = c.run();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error().report());
  Run out;
  if (!r) return out;
  out.status = r->status.code ? *r->status.code : 128 + r->status.signal.value_or(0);
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  detail::ChildStderr::instance().record(args, out.err);
  return out;
}

}  // namespace skav::testing
