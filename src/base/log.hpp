// Lines a library reports on its way (warnings, verbose progress): one
// sink type for every module. A call takes the sink its caller hands it;
// lines without one go to the sink of the thread's current scope, else to
// the process's, which is standard error unless the front sets another. A
// server scopes each request, so the lines of its libraries reach the
// request's log, not the process's standard error; the work spread by
// base/parallel keeps the scope of the thread that spread it.
//
// Defined beside the writers of the standard streams (output.cpp), the one
// place that writes standard error.
#pragma once

#include <functional>
#include <string_view>

namespace skav {

// Receives one line, without its line feed. Called from any thread.
using LogSink = std::function<void(std::string_view line)>;

// The line to `sink` when it is set, else to the current scope's or the
// process's sink.
void log_line(const LogSink& sink, std::string_view line);
void log_line(std::string_view line);
// Each line of `text` as log_line; a final line feed ends the last line.
void log_text(const LogSink& sink, std::string_view text);

// Replaces the process's sink; an empty sink restores standard error. Set
// it before the threads that log start.
void set_process_log(LogSink sink);

// For its lifetime, lines this thread logs without a sink of their own go
// to `sink`, which must outlive the scope.
class LogScope {
 public:
  explicit LogScope(const LogSink& sink) noexcept;
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  const LogSink* outer_;
};

namespace detail {
// The thread's scoped sink (null outside any scope), for the helpers that
// carry it into the threads they start.
const LogSink* scoped_log() noexcept;
void set_scoped_log(const LogSink* sink) noexcept;
}  // namespace detail

}  // namespace skav
