// The terminal progress line: silent for quick steps, throttled, erased.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/progress/progress.hpp"

namespace skav::progress {
namespace {

using namespace std::chrono_literals;

// What the line wrote to a pipe.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(TerminalLine, ShowsOnlySlowStepsThrottledAndErasesItself) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  TerminalLine::Clock::time_point t{};
  struct Step {
    std::string step;
    std::uint64_t done, total;
    std::chrono::milliseconds at;  // since the start
    std::string drawn;             // written by this update
  };
  const std::string clear = "\r\x1b[K";
  const std::vector<Step> steps = {
      {"scanning pages", 0, 0, 0ms, ""},
      {"scanning pages", 10, 0, 900ms, ""},  // before the delay: nothing
      {"scanning pages", 20, 0, 1000ms, clear + "scanning pages: 20"},
      {"scanning pages", 21, 0, 1050ms, ""},  // inside the interval
      {"scanning pages", 30, 0, 1100ms, clear + "scanning pages: 30"},
      // A new step erases the old line and waits its own delay.
      {"indexing documents", 0, 5, 1200ms, clear},
      {"indexing documents", 4, 5, 2300ms, clear + "indexing documents: 4/5"},
      // The last figure always shows.
      {"indexing documents", 5, 5, 2310ms, clear + "indexing documents: 5/5"},
  };
  {
    TerminalLine line({.fd = fds[1], .now = [&t] { return t; }});
    const Callback cb = line.callback();
    for (const Step& s : steps) {
      t = TerminalLine::Clock::time_point{} + s.at;
      report(cb, s.step, s.done, s.total);
      EXPECT_EQ(drain(fds[0]), s.drawn) << s.step << " " << s.done;
    }
  }
  // Destroying it erases the line it left.
  EXPECT_EQ(drain(fds[0]), clear);
  // A quick step leaves nothing behind.
  {
    TerminalLine line({.fd = fds[1], .now = [&t] { return t; }});
    line.update({"scanning pages", 1, 0});
    line.finish();
  }
  EXPECT_EQ(drain(fds[0]), "");
  ::close(fds[0]);
  ::close(fds[1]);
  report(Callback{}, "nothing listens", 1);
}

}  // namespace
}  // namespace skav::progress

// Ticks from many threads: whichever thread reports, the counts it shows
// never go back, and the last one is the whole count.
TEST(SharedCounter, ReportsNeverGoBackAcrossThreads) {
  std::vector<std::uint64_t> shown;
  const skav::progress::Callback record = [&](const skav::progress::Update& u) { shown.push_back(u.done); };
  skav::progress::SharedCounter counter(record, "scanning");
  constexpr int kThreads = 8, kTicks = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kTicks; ++i) counter.tick();
    });
  for (auto& t : threads) t.join();
  counter.finish();
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(shown.back(), std::uint64_t{kThreads} * kTicks);
}
