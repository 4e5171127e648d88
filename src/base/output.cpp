/*
 * Writes bytes to the standard streams and decides where a log line ends up. Output to either
 * stream goes through write_all; only standard output turns a failure into the end of the process.
 * A log line goes to the calling thread's scoped sink if it has one, else to the process-wide
 * sink, else to standard error. The process-wide sink is shared by all threads under a lock, while
 * the scoped pointer is per thread and needs none.
 */
#include "base/output.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/log.hpp"

namespace skav {

void install_process_defaults() {
  std::signal(SIGPIPE, SIG_IGN);
  // A descriptor 0-2 that the parent left closed gets the null device, so
  // no file opened later can land there and receive the program's output.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // With 0 open and 1 closed, open returns 1 itself, the lowest free number, and that descriptor
    // must stay open.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void write_stdout(std::string_view bytes) {
  const int err = write_all(STDOUT_FILENO, bytes);
  if (err == 0) return;
  // _exit, not exit: this may run on any thread, and static destructors
  // must not race the threads that are still running.
  if (err == EPIPE) ::_exit(0);
  write_all(STDERR_FILENO, Error::from_errno(err).context("failed to write to standard output").report());
  ::_exit(1);
}

void write_stderr(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

namespace {

std::mutex process_log_lock;
std::shared_ptr<const LogSink>& process_log() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}
thread_local const LogSink* scoped = nullptr;

void to_stderr(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  write_stderr(text);
}

}  // namespace

void log_line(std::string_view line) {
  if (scoped != nullptr && *scoped) return (*scoped)(line);
  // The copy keeps the sink alive if another thread replaces it meanwhile, and calling it after
  // the lock is released lets a sink log or call set_process_log itself without deadlock.
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard held(process_log_lock);
    sink = process_log();
  }
  if (sink && *sink) return (*sink)(line);
  to_stderr(line);
}

void log_line(const LogSink& sink, std::string_view line) {
  if (sink) return sink(line);
  log_line(line);
}

// A final newline adds no empty line: "a\n" logs "a" alone, while "a\n\nb" logs "a", "" and "b".
void log_text(const LogSink& sink, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    log_line(sink, text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void set_process_log(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard held(process_log_lock);
  process_log() = std::move(next);
}

// Only the address is kept, so the sink must outlive the scope, and scopes on one thread must end
// in reverse order.
LogScope::LogScope(const LogSink& sink) noexcept : outer_(scoped) { scoped = &sink; }
LogScope::~LogScope() { scoped = outer_; }

namespace detail {
const LogSink* scoped_log() noexcept { return scoped; }
void set_scoped_log(const LogSink* sink) noexcept { scoped = sink; }
}  // namespace detail

void internal_fault(std::string_view what) {
  std::string line = "internal error: ";
  line += what;
  line += '\n';
  write_stderr(line);
  std::abort();
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::size_t terminal_columns(int fd) {
  if (!is_terminal(fd)) return 0;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace skav
