/*
 * Checks where a log line goes: to the sink passed by the caller, else to the innermost scope,
 * else to the process's sink. Work spread over threads and background tasks keep the scope they
 * were started under.
 */
#include "base/log.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"

namespace skav {
namespace {

// Collects lines under a lock, since workers log at the same time. The sink captures this, so a
// Lines must outlive every copy of its sink.
struct Lines {
  std::mutex lock;
  std::vector<std::string> got;
  LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard held(lock);
      got.emplace_back(line);
    };
  }
};

TEST(Log, TheCallersSinkComesBeforeTheScopeAndTheProcess) {
  Lines own, scoped, process;
  set_process_log(process.sink());
  {
    const LogSink scope_sink = scoped.sink();
    LogScope scope(scope_sink);
    log_line(own.sink(), "mine");
    log_line("scoped");
    // An empty sink counts as none given, so the line falls through to the scope.
    log_line(LogSink{}, "scoped too");
  }
  log_line("process");
  // Takes the process-wide sink away before the local Lines it points to is destroyed.
  set_process_log({});
  EXPECT_EQ(own.got, std::vector<std::string>{"mine"});
  EXPECT_EQ(scoped.got, (std::vector<std::string>{"scoped", "scoped too"}));
  EXPECT_EQ(process.got, std::vector<std::string>{"process"});
}

TEST(Log, ScopesNestAndTheWorkSpreadOverThreadsKeepsTheScope) {
  Lines outer, inner;
  const LogSink outer_sink = outer.sink();
  const LogSink inner_sink = inner.sink();
  LogScope a(outer_sink);
  {
    LogScope b(inner_sink);
    // One line per index, so all 64 must reach the inner scope, whichever thread logs them.
    parallel_for(64, 4, [](std::size_t) { log_line("worker"); });
  }
  log_line("after");
  EXPECT_EQ(inner.got.size(), 64u);
  EXPECT_EQ(outer.got, std::vector<std::string>{"after"});
}

TEST(Log, ABackgroundTaskLogsToTheScopeThatStartedItEvenAfterTheScopeEnded) {
  auto scoped = std::make_shared<Lines>();
  Lines process;
  set_process_log(process.sink());
  std::promise<void> go;
  // Holds the task back until the scope has ended, so the order doesn't depend on timing.
  std::shared_future<void> released = go.get_future().share();
  std::optional<BackgroundTask> task;
  {
    // The sink holds its lines by a shared pointer, so its copy in the
    // task stays sound after this scope.
    const LogSink scope_sink = [lines = scoped](std::string_view line) { lines->sink()(line); };
    LogScope scope(scope_sink);
    task.emplace([released] {
      released.wait();
      log_line("late");
    });
  }
  log_line("after the scope");
  go.set_value();
  // The task must have finished before its lines are read below without the lock.
  task->wait();
  set_process_log({});
  EXPECT_EQ(scoped->got, std::vector<std::string>{"late"});
  EXPECT_EQ(process.got, std::vector<std::string>{"after the scope"});
}

// A final line feed adds no empty line and empty text logs nothing: 3 + 1 + 0 lines.
TEST(Log, TextIsLoggedLineByLine) {
  Lines lines;
  log_text(lines.sink(), "warning: one\n  - a\n  - b\n");
  log_text(lines.sink(), "no line feed");
  log_text(lines.sink(), "");
  EXPECT_EQ(lines.got, (std::vector<std::string>{"warning: one", "  - a", "  - b", "no line feed"}));
}

}  // namespace
}  // namespace skav
