// Progress of long steps (pages scanned, documents indexed). A service
// reports through a Callback and never prints; the front decides where the
// figures go: a terminal line here, a web route its own stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace skav::progress {

// One step's progress. `total` is 0 when the step does not know it.
struct Update {
  std::string_view step;  // "scanning pages", "indexing documents"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
using Callback = std::function<void(const Update&)>;

// Calls `callback` when it is set.
inline void report(const Callback& callback, std::string_view step, std::uint64_t done, std::uint64_t total = 0) {
  if (callback) callback(Update{step, done, total});
}

// Counts work done on several threads and reports it through one
// callback, from one thread at a time: a tick that finds another thread
// reporting leaves the report to it (the next tick shows the count).
class SharedCounter {
 public:
  SharedCounter(const Callback& callback, std::string step, std::uint64_t total = 0);
  void tick();
  // Reports the final count.
  void finish();

 private:
  const Callback& callback_;
  std::string step_;
  std::uint64_t total_;
  std::atomic<std::uint64_t> done_{0};
  std::mutex reporting_;
};

// One line on a terminal, "<step>: <done>/<total>" (or "<step>: <done>"),
// rewritten in place. A step shows nothing until it has run for `delay`, so
// quick runs print nothing at all; after that the line is redrawn at most
// every `interval`, and erased when the reporter finishes or is destroyed.
// Not thread-safe: callers report from one thread at a time.
class TerminalLine {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    int fd = 2;
    std::chrono::milliseconds delay{1000};
    std::chrono::milliseconds interval{100};
    // The time source; tests pass their own.
    std::function<Clock::time_point()> now{};
  };

  explicit TerminalLine(Options options);
  ~TerminalLine();
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;

  void update(const Update& u);
  // Erases the line, if one is shown.
  void finish();
  // A callback that reports to this line; it must not outlive it.
  Callback callback();

 private:
  Clock::time_point now() const;
  void write(std::string_view s);

  Options options_;
  std::string step_;
  Clock::time_point step_start_{};
  Clock::time_point last_draw_{};
  bool shown_ = false;
};

}  // namespace skav::progress
