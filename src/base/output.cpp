#include "base/output.hpp"

#include <cstdlib>
#include <string>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "base/error.hpp"

namespace skav {

void install_process_defaults() {
  std::signal(SIGPIPE, SIG_IGN);
  // A descriptor 0-2 that the parent left closed gets the null device, so
  // no file opened later can land there and receive the program's output.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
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

void internal_fault(std::string_view what) {
  std::string line = "internal error: ";
  line += what;
  line += '\n';
  write_stderr(line);
  std::abort();
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace skav

