/*
 * Checks drawing and key reading through Terminal on a headless backend, then TerminalGuard on a
 * real pseudo-terminal. The guard must switch the tty to raw mode and give back its old mode and
 * screen, whether it is released normally or the process dies. Since a fatal signal would also end
 * the test run, those cases happen in a forked child while the parent keeps the pty open and
 * inspects it afterwards.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "support/headless_backend.hpp"
#include "tui/screen_model.hpp"
#include "tui/terminal.hpp"

namespace skav::tui {
namespace {

using skav::testing::HeadlessBackend;

// What every restore writes: the style reset, the cursor shown, the
// alternate screen left.
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";

TEST(Terminal, WritesTheWholeFrameThenOnlyChanges) {
  HeadlessBackend io(20, 3);
  Terminal t(io, ColorLevel::Named);
  auto first = t.draw([](Buffer& b) { b.set_string(0, 0, "hello", {}); });
  ASSERT_TRUE(first);
  EXPECT_NE(io.output().find("hello"), std::string::npos);
  io.clear_output();
  auto same = t.draw([](Buffer& b) { b.set_string(0, 0, "hello", {}); });
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, 0u);
  auto changed = t.draw([](Buffer& b) { b.set_string(0, 0, "help!", {}); });
  ASSERT_TRUE(changed);
  // "hello" and "help!" first differ at index 3, so the cursor goes to column 4 and two characters
  // follow. The unchanged frame before it added nothing to this output.
  EXPECT_EQ(io.output(), "\x1b[1;4H\x1b[0mp!\x1b[0m");
  io.resize(10, 2);
  EXPECT_TRUE(*t.resized());
  io.clear_output();
  ASSERT_TRUE(t.draw([](Buffer& b) { b.set_string(0, 1, "x", {}); }));
  // The model starts blank at the new size, so the replayed output has to build the whole screen
  // by itself.
  testing::ScreenModel screen(10, 2);
  ASSERT_TRUE(screen.apply(io.output())) << screen.error;
  EXPECT_EQ(screen.row(1), "x         ");
}

TEST(Terminal, ReadsKeysInOrderAndALoneEscAfterAPause) {
  HeadlessBackend io;
  Terminal t(io, ColorLevel::None);
  io.push_input("j\x1b[B");
  // Pushed apart from the earlier input, with nothing after it, so that the ESC can be read as a
  // key of its own.
  io.push_input("\x1b");
  EXPECT_EQ(**t.read_key(0), Key::character('j'));
  EXPECT_EQ(**t.read_key(0), Key::of(KeyCode::Down));
  EXPECT_EQ(**t.read_key(0), Key::of(KeyCode::Esc));
  // The outer result holds a value, but the optional inside is empty: no input is left, and that
  // is not an error.
  EXPECT_FALSE(*t.read_key(0));
}

// Owns both ends of a pseudo-terminal: the tests hand the slave to the guard and read what it
// wrote from the master.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    winsize ws{24, 80, 0, 0};
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  termios mode() const {
    // Zeroed first, so that a failed query reads as not cooked.
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      // The slave stays open, so a plain read would block instead of reporting the end. 200 ms of
      // silence counts as the end.
      if (::poll(&p, 1, 200) <= 0) break;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

bool cooked(const termios& t) { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG); }

TEST(TerminalGuard, RawWhileHeldAndRestoredAfter) {
  Pty pty;
  ASSERT_TRUE(cooked(pty.mode()));
  {
    auto guard = TerminalGuard::enter(pty.slave, pty.slave, {.alternate_screen = true});
    ASSERT_TRUE(guard) << guard.error().report();
    // None of the three flags may remain. Negating cooked() would be weaker, as it holds when a
    // single flag is off.
    EXPECT_FALSE(pty.mode().c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(TerminalGuard::enter(pty.slave, pty.slave, {}));  // one at a time
    ASSERT_TRUE((*guard)->restore());
    EXPECT_TRUE(cooked(pty.mode()));
  }
  const std::string out = pty.drain();
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(out.find(std::string(kLeaveScreen)), std::string::npos);
}

TEST(TerminalGuard, RefusesWhatIsNotATty) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(TerminalGuard::enter(fds[0], fds[1], {}));
  ::close(fds[0]);
  ::close(fds[1]);
  // A failed attempt leaves nothing held.
  Pty pty;
  // The guard is a temporary, released at the end of this statement.
  EXPECT_TRUE(TerminalGuard::enter(pty.slave, pty.slave, {}));
}

// A child takes the tty and dies by `die`; the tty must be cooked after.
void expect_restored_after(void (*die)(), int signal_expected) {
  Pty pty;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The pty was opened before the fork, so the parent sees what the child does to it. Leaving by
    // _exit skips destructors, so the guard's own cannot do the restoring. Code 3 means that the
    // tty was refused, 4 that `die` returned.
    auto guard = TerminalGuard::enter(pty.slave, pty.slave, {.alternate_screen = true});
    if (!guard) ::_exit(3);
    die();
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Restoring must not swallow the signal: the child still has to die by it, not exit.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), signal_expected);
  EXPECT_TRUE(cooked(pty.mode()));
  EXPECT_NE(pty.drain().find(std::string(kLeaveScreen)), std::string::npos);
}

TEST(TerminalGuard, RestoresOnSignalsAndCrashesThenLetsThemEndTheProcess) {
  expect_restored_after([] { ::raise(SIGTERM); }, SIGTERM);
  expect_restored_after([] { ::raise(SIGHUP); }, SIGHUP);
  expect_restored_after([] { ::raise(SIGINT); }, SIGINT);
  expect_restored_after([] { ::raise(SIGSEGV); }, SIGSEGV);
  // std::terminate ends in abort by default, hence SIGABRT.
  expect_restored_after([] { std::terminate(); }, SIGABRT);
}

}  // namespace
}  // namespace skav::tui
