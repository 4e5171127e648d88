// The terminal: a back end that reads bytes and writes ANSI text (a real
// tty, or a headless one for tests), the guard that owns the tty's mode,
// and the double-buffered screen that writes only what changed.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/function_ref.hpp"
#include "tui/buffer.hpp"
#include "tui/keys.hpp"

namespace skav::tui {

class Backend {
 public:
  virtual ~Backend() = default;
  // Columns and rows of the screen.
  virtual Result<Rect> size() = 0;
  virtual Status write(std::string_view bytes) = 0;
  // Whether input can be read within `timeout_ms` (0: only look).
  virtual Result<bool> poll(int timeout_ms) = 0;
  // The bytes that can be read now (empty at end of input).
  virtual Result<std::string> read() = 0;
  // No input will ever come again (a scripted input used up).
  virtual bool at_end() const { return false; }
  // The terminal went away (its other side closed, the line hung up): the
  // failures met since then say only that.
  virtual bool hung_up() const { return false; }
};

// A tty: input from `in_fd`, output to `out_fd`.
class TtyBackend final : public Backend {
 public:
  TtyBackend(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}
  Result<Rect> size() override;
  Status write(std::string_view bytes) override;
  Result<bool> poll(int timeout_ms) override;
  Result<std::string> read() override;
  bool hung_up() const override { return hung_up_; }

 private:
  // Notes a hang-up in the errno of a failed call; returns `err`.
  int note(int err);
  int in_, out_;
  bool hung_up_ = false;
};

// Owns a tty's mode while it lives: raw input (no echo, no line editing,
// no signals from keys, no output processing) and, when asked, the
// alternate screen with a hidden cursor. It puts the tty back when it is
// restored or destroyed, and also when the process is ended by SIGTERM,
// SIGHUP, SIGINT or SIGQUIT, crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) or calls std::terminate: the handlers restore the tty, then
// let the signal take its ordinary course. Only one guard lives at a time.
class TerminalGuard {
 public:
  struct Options {
    bool alternate_screen = true;
  };
  // Fails, with the tty left as it was, when `fd` is not a tty, its mode
  // cannot be changed or another guard lives.
  static Result<std::unique_ptr<TerminalGuard>> enter(int in_fd, int out_fd, Options options);
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  ~TerminalGuard();
  // Puts the tty back; later calls do nothing.
  Status restore();

 private:
  TerminalGuard() = default;
  bool active_ = false;
};

// Two cell buffers: each draw fills the next one and writes its difference
// from the last one drawn.
class Terminal {
 public:
  Terminal(Backend& backend, ColorLevel level) : backend_(backend), level_(level) {}

  // Sizes the buffer to the screen, blanks it, lets `fill` draw into it and
  // writes the changes. Returns the bytes written.
  Result<std::size_t> draw(FunctionRef<void(Buffer&)> fill);
  // Whether the screen's size differs from the last frame's.
  Result<bool> resized();
  // The next key within `timeout_ms`, none when none came. A lone Esc is
  // known once `esc_wait_ms` pass without more bytes.
  Result<std::optional<Key>> read_key(int timeout_ms, int esc_wait_ms = 25);

 private:
  Backend& backend_;
  ColorLevel level_;
  Buffer current_, next_;
  KeyDecoder keys_;
  std::deque<Key> ready_;
};

}  // namespace skav::tui
