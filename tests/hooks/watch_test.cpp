// The hook watch loop over real file operations on a real python3 hook.
#include "hooks/authoring/watch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using namespace skav::hooks::authoring;
using namespace std::chrono_literals;
using skav::testing::TempDir;
namespace ev = watch_event;

// Only a bound on how long a broken loop may hang the suite; nothing is
// measured against it.
constexpr auto kDeadline = 60s;

// The events as one line each, for comparing whole runs.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void operator()(const WatchEvent& e) {
    std::string line = std::visit(
        [](const auto& x) -> std::string {
          using E = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<E, ev::Spawned>) return "spawned";
          else if constexpr (std::is_same_v<E, ev::Restarting>) return "restarting";
          else if constexpr (std::is_same_v<E, ev::Stopped>) return "stopped";
          else return "message: " + x.text;
        },
        e);
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    cv.notify_all();
  }

  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return lines.size() >= n; });
  }
  bool wait_for_line(const std::string& line) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A pre-parse identity hook in python3 speaking the protocol; `upper` makes
// it upper-case the page, `greeting` is written to its standard error.
std::string hook_program(bool upper, const std::string& greeting = "") {
  std::string p = "#!/usr/bin/python3\nimport json, sys\n";
  if (!greeting.empty()) p += "sys.stderr.write('" + greeting + "\\n'); sys.stderr.flush()\n";
  p += "print(json.dumps({'skav_ast': 1, 'hook': 'tidy', 'version': '0.1', 'ready': True}), flush=True)\n"
       "for line in sys.stdin:\n"
       "    m = json.loads(line)\n"
       "    if m['type'] == 'shutdown':\n"
       "        break\n"
       "    sys.stderr.write('render request\\n'); sys.stderr.flush()\n"
       "    p = m.get('payload')\n";
  if (upper) p += "    p = p.upper() if isinstance(p, str) else p\n";
  p += "    print(json.dumps({'type': 'result', 'payload': p}), flush=True)\n";
  return p;
}

void write_vault(const TempDir& v) {
  v.write(".skav/hooks/pre-parse.d/tidy.py", hook_program(false), 0755);
  v.write("tests/hook-fixtures/tidy/input.md", "# Hello\n\nworld\n");
  v.write("tests/hook-fixtures/tidy/expected.md", "# Hello\n\nworld\n");
}

void save_by_rename(const TempDir& v, const std::string& text) {
  // As editors do: a new file beside the old one, renamed over it.
  const std::string tmp = v.write(".skav/hooks/pre-parse.d/.tidy.py.swp", text, 0755);
  std::filesystem::rename(tmp, v.file(".skav/hooks/pre-parse.d/tidy.py"));
}

void save_in_place(const TempDir& v, const std::string& text) {
  // Truncate, then write in two pieces: the file is briefly empty and then
  // half written, and the hook must not be restarted from either.
  std::ofstream out(v.file(".skav/hooks/pre-parse.d/tidy.py"), std::ios::binary | std::ios::trunc);
  out << text.substr(0, text.size() / 2) << std::flush;
  std::this_thread::sleep_for(10ms);
  out << text.substr(text.size() / 2) << std::flush;
}

struct Running {
  std::atomic<bool> stop{false};
  Recorder events;
  std::future<skav::Status> done;

  Running(const TempDir& v, WatchOptions options) {
    options.stop = &stop;
    done = std::async(std::launch::async,
                      [&v, options, this] { return watch_loop(v.path(), "tidy", options, std::ref(events)); });
  }
  // Ends the loop if it is still running, so a failed test cannot hang.
  ~Running() {
    stop = true;
    if (done.valid()) done.wait();
  }
  bool finished() { return done.wait_for(kDeadline) == std::future_status::ready; }
};

// The loop sends the hook no page: a render request would show as the
// hook's "render request" line.
TEST(HookWatch, EverySaveRestartsTheHookOnceAndSendsItNothing) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string&)> save;
  };
  const std::vector<Case> cases = {{"rename", save_by_rename}, {"in place", save_in_place}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir v;
    write_vault(v);
    // A debounce well above the pause inside the in-place save, however
    // loaded the machine.
    Running run(v, WatchOptions{.max_restarts = std::nullopt, .debounce = 300ms});
    ASSERT_TRUE(run.events.wait_for_count(1));
    EXPECT_EQ(run.events.snapshot(), (std::vector<std::string>{"spawned"}));

    c.save(v, hook_program(true, "tidy v2 up"));
    // The new program's greeting shows it is the one running.
    ASSERT_TRUE(run.events.wait_for_line("message: tidy v2 up\n"));
    run.stop = true;
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(run.done.get().has_value());
    EXPECT_EQ(run.events.snapshot(),
              (std::vector<std::string>{"spawned", "restarting", "spawned", "message: tidy v2 up\n", "stopped"}));
  }
}

TEST(HookWatch, AFailedRestartIsReportedAndEndsTheLoop) {
  TempDir v;
  write_vault(v);
  Running run(v, WatchOptions{});
  ASSERT_TRUE(run.events.wait_for_count(1));
  save_by_rename(v, "#!/bin/sh\necho broken >&2\nexit 3\n");
  ASSERT_TRUE(run.finished());
  ASSERT_TRUE(run.done.get().has_value());
  const auto lines = run.events.snapshot();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "restarting");
  EXPECT_TRUE(lines[2].starts_with("message: [skav] respawn failed: spawning persistent hook " +
                                   v.file(".skav/hooks/pre-parse.d/tidy.py")))
      << lines[2];
  EXPECT_EQ(lines[3], "stopped");
}

TEST(HookWatch, SetUpFailuresStartNothing) {
  TempDir v;
  Recorder events;
  auto missing = watch_loop(v.path(), "tidy", {}, std::ref(events));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no hook named 'tidy' under .skav/hooks/{pre-parse,transform,post-render}.d/");

  v.write(".skav/hooks/pre-parse.d/tidy.py", "#!/bin/sh\nexit 0\n", 0755);
  auto dead = watch_loop(v.path(), "tidy", {}, std::ref(events));
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().message(), "spawning persistent hook " + v.file(".skav/hooks/pre-parse.d/tidy.py"));
  EXPECT_TRUE(events.snapshot().empty());
}

// Without a fixture the loop runs all the same: it never asks for one.
TEST(HookWatch, WithoutAFixtureTheLoopRunsTheHookAlone) {
  TempDir v;
  v.write(".skav/hooks/pre-parse.d/tidy.py", hook_program(false), 0755);
  Running run(v, WatchOptions{.max_restarts = 0});
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.events.snapshot(), (std::vector<std::string>{"spawned", "stopped"}));
}

}  // namespace
