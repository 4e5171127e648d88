/*
 * Switches a tty to raw mode and back, moves bytes to and from it, and draws frames and reads keys
 * on top of that. The old mode lives in g_saved, shared by the guard and the signal and terminate
 * handlers; whichever of them first swaps its active flag to false puts the tty back, and the
 * others find nothing to do. Terminal reaches the screen through its back end: draw writes the
 * difference between two buffers, and read_key passes bytes through the key decoder into a queue.
 */
#include "tui/terminal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

namespace skav::tui {

namespace {

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

Error tty_error(const char* what, int err) { return Error::from_errno(err).context(what); }

// What a tty answers once its other side has closed or the line hung up.
bool hang_up_errno(int err) { return err == EIO || err == ENXIO || err == EPIPE; }

Status write_all(int fd, std::string_view bytes, int* failed_errno = nullptr) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      const int err = errno;
      if (failed_errno != nullptr) *failed_errno = err;
      return fail(tty_error("cannot write to the terminal", err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What the signal and terminate handlers need, set before they are
// installed and read by them only through async-signal-safe calls.
struct Saved {
  int in_fd = -1;
  int out_fd = -1;
  termios mode{};
  bool alternate = false;
  std::atomic<bool> active{false};
};
Saved g_saved;

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[sizeof(kSignals) / sizeof(kSignals[0])];
std::terminate_handler g_previous_terminate = nullptr;

// Async-signal-safe: write and tcsetattr only.
void restore_saved() noexcept {
  // The exchange lets one caller through, so a second signal, or a restore after a handler has
  // run, does not write to the tty twice.
  if (!g_saved.active.exchange(false)) return;
  if (g_saved.alternate) {
    const ssize_t ignored = ::write(g_saved.out_fd, kLeave, sizeof(kLeave) - 1);
    (void)ignored;
  }
  ::tcsetattr(g_saved.in_fd, TCSANOW, &g_saved.mode);
}

void on_signal(int sig) {
  restore_saved();
  // The handler was installed with SA_RESETHAND: the signal, raised again,
  // takes its ordinary course once this handler returns.
  ::raise(sig);
}

void on_terminate() {
  restore_saved();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // Reached when there was no earlier handler or it returned; the SIGABRT raised here finds the
  // tty already restored.
  std::abort();
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
  g_previous_terminate = std::set_terminate(on_terminate);
}

void remove_handlers() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  std::set_terminate(g_previous_terminate);
  g_previous_terminate = nullptr;
}

}  // namespace

int TtyBackend::note(int err) {
  if (hang_up_errno(err)) hung_up_ = true;
  return err;
}

Result<Rect> TtyBackend::size() {
  winsize ws{};
  if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_, TIOCGWINSZ, &ws) != 0)
    return fail(tty_error("cannot read the terminal size", note(errno)));
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

Status TtyBackend::write(std::string_view bytes) {
  int err = 0;
  Status s = write_all(out_, bytes, &err);
  if (!s) note(err);
  return s;
}

Result<bool> TtyBackend::poll(int timeout_ms) {
  pollfd p{in_, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) return false;  // a resize: the next draw sees it
    if (n < 0) return fail(tty_error("cannot wait for terminal input", note(errno)));
    // A hang-up is only noted here, because bytes sent before it may still be readable; read
    // reports the end once they are used up.
    if (n > 0 && (p.revents & POLLHUP) != 0) hung_up_ = true;
    if (n > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) return fail(Error("the terminal input was closed"));
    return n > 0;
  }
}

Result<std::string> TtyBackend::read() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return std::string();
    if (n < 0) return fail(tty_error("cannot read terminal input", note(errno)));
    // A read of zero bytes means end of input; having nothing to read yet shows up as EAGAIN
    // above.
    if (n == 0) {
      hung_up_ = true;
      return fail(Error("the terminal input was closed"));
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }
}

Result<std::unique_ptr<TerminalGuard>> TerminalGuard::enter(int in_fd, int out_fd, Options options) {
  if (g_saved.active.load()) return fail(Error("the terminal is already in use"));
  termios mode{};
  if (::tcgetattr(in_fd, &mode) != 0) return fail(tty_error("cannot read the terminal mode", errno));
  // The order matters. The fields are filled before active is set, since a handler that finds it
  // true writes them to the tty, and the handlers go in before the mode changes, so that a signal
  // cannot end the process in raw mode without them.
  g_saved.in_fd = in_fd;
  g_saved.out_fd = out_fd;
  g_saved.mode = mode;
  g_saved.alternate = false;
  g_saved.active.store(true);
  install_handlers();
  std::unique_ptr<TerminalGuard> guard(new TerminalGuard());
  guard->active_ = true;

  termios raw = mode;
  // Without ICRNL Enter stays 0x0D and is not mistaken for Ctrl-j; without IXON Ctrl-s and Ctrl-q
  // reach the program, and without ISIG below so does Ctrl-c, as byte 0x03.
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // A read returns as soon as one byte is there and has no timer of its own; time limits come from
  // poll.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    // Kept before restore runs, whose own calls may overwrite errno.
    const int err = errno;
    (void)guard->restore();
    return fail(tty_error("cannot switch the terminal to raw mode", err));
  }
  if (options.alternate_screen) {
    // Set before the write, so that kLeave is sent even if kEnter goes out only in part or a
    // signal arrives midway.
    g_saved.alternate = true;
    if (auto w = write_all(out_fd, kEnter); !w) {
      (void)guard->restore();
      return fail(std::move(w.error()));
    }
  }
  return guard;
}

Status TerminalGuard::restore() {
  if (!active_) return {};
  active_ = false;
  Status result;
  if (g_saved.active.exchange(false)) {
    // The mode is put back even when this write fails; the first of the two errors is the one
    // returned.
    if (g_saved.alternate) result = write_all(g_saved.out_fd, kLeave);
    if (::tcsetattr(g_saved.in_fd, TCSANOW, &g_saved.mode) != 0 && result)
      result = fail(tty_error("cannot restore the terminal mode", errno));
  }
  remove_handlers();
  return result;
}

TerminalGuard::~TerminalGuard() { (void)restore(); }

Result<std::size_t> Terminal::draw(FunctionRef<void(Buffer&)> fill) {
  auto area = backend_.size();
  if (!area) return fail(std::move(area.error()));
  if (next_.area() != *area) next_.resize(*area);
  else next_.reset();
  fill(next_);
  const std::string out = diff(current_, next_, level_);
  if (!out.empty())
    if (auto w = backend_.write(out); !w) return fail(std::move(w.error()));
  // A failed write returns before the swap, so current_ stays the last frame that was written in
  // full.
  std::swap(current_, next_);
  return out.size();
}

Result<bool> Terminal::resized() {
  auto area = backend_.size();
  if (!area) return fail(std::move(area.error()));
  return *area != current_.area();
}

Result<std::optional<Key>> Terminal::read_key(int timeout_ms, int esc_wait_ms) {
  auto from_ready = [&]() -> std::optional<Key> {
    for (Key& k : keys_.take()) ready_.push_back(k);
    if (ready_.empty()) return std::nullopt;
    Key k = ready_.front();
    ready_.pop_front();
    return k;
  };
  // Keys left from an earlier read come first, without polling: if one read brings abc, this call
  // gives a and the next two give b and c.
  if (auto k = from_ready()) return k;
  auto ready = backend_.poll(timeout_ms);
  if (!ready) return fail(std::move(ready.error()));
  while (*ready) {
    auto bytes = backend_.read();
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->empty()) break;
    keys_.feed(*bytes);
    if (!keys_.pending()) break;
    // Part of a sequence, or a lone Esc: wait briefly for the rest.
    ready = backend_.poll(esc_wait_ms);
    if (!ready) return fail(std::move(ready.error()));
  }
  if (keys_.pending()) keys_.flush();
  return from_ready();
}

}  // namespace skav::tui
