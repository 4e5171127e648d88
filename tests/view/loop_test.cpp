/*
 * Runs the page picker and the viewer's main loop from typed input to final output. The picker and
 * the loop are first driven over a headless backend, where the test queues the input and reads
 * back the bytes written. The whole run then goes over a real pty, with a second thread on the
 * master side that types keys or closes the terminal while the viewer holds the slave side. Those
 * tests need that order: the viewer must own the terminal before the other thread acts.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_backend.hpp"
#include "tui/terminal.hpp"
#include "view/app_fixture.hpp"
#include "view/picker.hpp"

namespace skav::view {
namespace {

using testing::VaultDir;
using Candidates = std::vector<std::pair<std::string, std::string>>;

// Counts the switches into and out of raw mode, so a test can tell that the picker leaves the
// terminal as it found it however it ends.
struct PickerRun {
  skav::testing::HeadlessBackend io;
  int raw_on = 0, raw_off = 0;
  Result<std::optional<std::string>> pick(std::string_view query, const Candidates& candidates) {
    PickerConsole console{.io = io,
                          .raw_on = [&]() -> Status { return ++raw_on, Status{}; },
                          .raw_off = [&]() -> Status { return ++raw_off, Status{}; }};
    return pick_page(query, candidates, console);
  }
};

// Garden is second on purpose: a query of "Garden" must move it to the front, so the order can't
// simply be that of the list.
const Candidates kThree = {{"Gardening", "Gardening.md"}, {"Garden", "Garden.md"}, {"Cooking", "Cooking.md"}};

TEST(Picker, ListsTheClosestPagesAndTakesADigit) {
  PickerRun run;
  run.io.push_input("4");
  // With three pages, 4, 9 and 0 are out of range, and Ctrl-C, x and Enter choose nothing either;
  // the picker keeps waiting until the 1. The literal is split because \x03 followed directly by 0
  // would be read as one longer hex escape.
  run.io.push_input(
      "9\x03"
      "0x\r");
  run.io.push_input("1");
  auto chosen = run.pick("Garden", kThree);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "Garden");
  // Searching backwards from position 0 makes this a test that the output starts with the text.
  EXPECT_EQ(run.io.output().rfind("1. Garden  2. Gardening  3. Cooking\nSelect [1-3] or q to quit: ", 0), 0u);
  // The prompt ends without a line break, so one is written after the choice to put later output
  // on its own line.
  EXPECT_EQ(run.io.output().back(), '\n');
  EXPECT_EQ(run.raw_on, 1);
  EXPECT_EQ(run.raw_off, 1);
}

TEST(Picker, QEscAndTheEndOfInputChooseNothing) {
  for (const char* keys : {"q", "\x1b", ""}) {
    PickerRun run;
    // For the empty string nothing is queued, which makes the first read meet the end of input.
    if (*keys) run.io.push_input(keys);
    auto chosen = run.pick("Garden", kThree);
    ASSERT_TRUE(chosen);
    // The call itself succeeds but holds no page: choosing nothing isn't an error.
    EXPECT_FALSE(*chosen);
    EXPECT_EQ(run.raw_off, 1);
  }
}

TEST(Picker, AnEmptyVaultPrintsNothing) {
  PickerRun run;
  auto chosen = run.pick("x", {});
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(*chosen);
  EXPECT_EQ(run.io.output(), "");
  // With nothing to choose from, the picker returns before it touches the terminal.
  EXPECT_EQ(run.raw_on, 0);
}

TEST(Picker, ShowsHostileNamesAsStandIns) {
  PickerRun run;
  run.io.push_input("q");
  // The name holds an escape sequence that sets a terminal's title, ended by the bell \x07.
  // Printed as it is, it would act on the terminal, so its control characters are shown as the
  // visible symbols ␛ and ␇.
  ASSERT_TRUE(run.pick("x", {{"Evil\x1b]0;t\x07", "Evil.md"}}));
  EXPECT_EQ(run.io.output().find('\x07'), std::string::npos);
  EXPECT_NE(run.io.output().find("Evil␛]0;t␇"), std::string::npos);
}

TEST(EventLoop, DrawsHandlesKeysAndEndsOnQuit) {
  VaultDir v;
  v.page("Home", "[[Next]]\n");
  v.page("Next", "the next page\n");
  ViewApp app = v.app("Home");
  skav::testing::HeadlessBackend io(80, 10);
  tui::Terminal t(io, app.color_level);
  // Tab needs a link that a frame has already shown, so the loop has to draw before it handles
  // this first key.
  io.push_input("\t");
  io.push_input("\r");
  io.push_input("q");
  ASSERT_TRUE(event_loop(t, app, 5));
  EXPECT_TRUE(app.should_quit);
  EXPECT_EQ(app.page_name, "Next");
  EXPECT_NE(io.output().find("the next page"), std::string::npos);
}

TEST(EventLoop, IdleWaitsRedrawNothing) {
  VaultDir v;
  v.page("Home", "text\n");
  ViewApp app = v.app("Home");
  skav::testing::HeadlessBackend io(80, 10);
  tui::Terminal t(io, app.color_level);
  ASSERT_TRUE(event_loop(t, app, 1));
  // The terminal object is kept between the calls, so the second call can tell that the screen
  // already shows this frame and write nothing.
  const std::size_t first = io.output().size();
  ASSERT_TRUE(event_loop(t, app, 3));
  EXPECT_EQ(io.output().size(), first);
  // A new size makes the old frame useless, so output grows although the page hasn't changed.
  io.resize(70, 8);
  ASSERT_TRUE(event_loop(t, app, 1));
  EXPECT_GT(io.output().size(), first);
}

// The whole run on a pty: the terminal is raw and on the alternate screen
// while the viewer runs, cooked after, and the debug lines come only after
// the terminal is given back.
TEST(Run, OwnsAPtyAndGivesItBackThenWritesTheDebugLines) {
  VaultDir v;
  v.page("Home", "[[Next]]\n");
  v.page("Next", "n\n");
  AppOptions o = v.options("Home");
  o.debug_render = true;
  o.index_load_ms = 1234;  // what the front measured loading the vault
  ViewApp app = make_app(std::move(o));
  int master = -1, slave = -1;
  winsize ws{10, 80, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  // Keys typed once the viewer has the terminal (raw, so Enter stays \r).
  std::thread typist([&] {
    for (const char* key : {"\t", "\r", "q"}) {
      // The pause gives the viewer time to switch to raw mode. Before that the pty would turn
      // Enter's \r into \n, which the viewer takes as Ctrl-J.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_EQ(::write(master, key, 1), 1);
    }
  });
  std::vector<std::string> lines;
  bool restored_before_lines = true;
  const Status s = run(app, {.in_fd = slave, .out_fd = slave, .debug = [&](std::string_view l) {
                               termios t{};
                               ::tcgetattr(slave, &t);
                               // ICANON is set while a terminal is in cooked mode. From the second
                               // line on, it must be set when the line arrives, which shows that
                               // the terminal was given back first.
                               if (!lines.empty() && !(t.c_lflag & ICANON)) restored_before_lines = false;
                               lines.emplace_back(l);
                             }});
  // Joined before the first ASSERT in this function: a failed ASSERT returns at once, and
  // destroying a thread that hasn't been joined ends the program.
  typist.join();
  ASSERT_TRUE(s) << s.error().report();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front().rfind("[skav view] startup  index_load_ms=", 0), 0u);
  EXPECT_NE(lines.front().find(" page=Home"), std::string::npos);
  EXPECT_EQ(lines.front(), "[skav view] startup  index_load_ms=1234 page=Home");
  EXPECT_EQ(lines[1].rfind("[skav view] render  total_ms=", 0), 0u);
  bool navigated = false;
  // Tab and Enter lead from Home to Next, which leaves one entry in the history; the quit line's
  // two visits and depth of 1 describe the same path.
  for (const auto& l : lines) navigated |= l == "[skav view] navigate  from=Home to=Next history_depth=1";
  EXPECT_TRUE(navigated);
  EXPECT_EQ(lines.back().rfind("[skav view] quit  uptime_s=", 0), 0u);
  EXPECT_NE(lines.back().find(" pages_visited=2 nav_history_depth=1"), std::string::npos);
  EXPECT_TRUE(restored_before_lines);
  termios t{};
  ::tcgetattr(slave, &t);
  EXPECT_TRUE(t.c_lflag & ICANON);
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The slave is still open, so the master sees no end of file; 100 ms without output is what
    // ends this loop.
    if (::poll(&p, 1, 100) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The switch to the alternate screen must be the very first output. A key typed too early would
  // be echoed by the pty ahead of it.
  EXPECT_EQ(out.rfind("\x1b[?1049h", 0), 0u);
  EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos);
  ::close(master);
  ::close(slave);
}

// The pty's other side closes while the viewer runs (its window closed):
// the viewer ends as a quit does, without an error, whatever it was doing
// when the terminal went (waiting for a key, or drawing a new size).
TEST(Run, ATerminalThatGoesAwayEndsTheViewerQuietly) {
  // The first pass closes the terminal while the viewer waits for a key, the second just after a
  // change of size.
  for (const bool resize_first : {false, true}) {
    VaultDir v;
    v.page("Home", "[[Next]]\n");
    ViewApp app = make_app(v.options("Home"));
    int master = -1, slave = -1;
    winsize ws{10, 80, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    std::thread closer([&] {
      // The first frame, then the window goes.
      char buf[4096];
      pollfd p{master, POLLIN, 0};
      // Waits for the first frame, so the close falls while the viewer is running. The five-second
      // limit lets the thread go on to the close even if no frame comes.
      if (::poll(&p, 1, 5000) > 0) (void)::read(master, buf, sizeof buf);
      if (resize_first) {
        winsize bigger{20, 100, 0, 0};
        ::ioctl(master, TIOCSWINSZ, &bigger);
      }
      ::close(master);
    });
    const Status s = run(app, {.in_fd = slave, .out_fd = slave});
    closer.join();
    EXPECT_TRUE(s) << s.error().report();
    ::close(slave);
  }
}

}  // namespace
}  // namespace skav::view
