// The viewer's loop and the terminal it owns while it runs.
#include <unistd.h>

#include <fmt/format.h>

#include "view/app.hpp"

namespace skav::view {

namespace {

constexpr int kWaitMs = 50;
constexpr int kPendingWaitMs = 5;

template <class D>
long long whole(D d) {
  return static_cast<long long>(d.count());
}

}  // namespace

Status event_loop(tui::Terminal& terminal, ViewApp& app, std::size_t max_idle_polls) {
  bool dirty = true;
  bool begun = false;
  std::size_t idle = 0;
  // Asks the pending work whether it is done; once it is, the frame is
  // drawn again from the whole state.
  const auto settle = [&](bool wait) -> Status {
    if (!app.pending) return {};
    auto done = app.pending->poll(app, wait);
    if (!done) return fail(std::move(done.error()));
    if (*done) {
      app.pending.reset();
      dirty = true;
    }
    return {};
  };
  for (;;) {
    // Nothing in a frame changes without a key or a new size, so an idle
    // wait redraws nothing and the viewer stays off the CPU.
    if (!dirty) {
      auto resized = terminal.resized();
      if (!resized) return fail(std::move(resized.error()));
      dirty = *resized;
    }
    if (dirty) {
      auto drawn = terminal.draw([&](tui::Buffer& buf) { draw(app, buf); });
      if (!drawn) return fail(std::move(drawn.error()));
      dirty = false;
    }
    if (!begun) {
      begun = true;
      if (app.pending && app.pending->begin) app.pending->begin();
    }
    if (app.should_quit) return {};
    // While work is pending, the wait is short so that its results show
    // soon after they arrive.
    auto key = terminal.read_key(app.pending ? kPendingWaitMs : kWaitMs);
    if (!key) return fail(std::move(key.error()));
    if (*key) {
      if (Status s = settle(true); !s) return s;
      if (app.should_quit) return {};
      handle_key(app, **key);
      dirty = true;
      idle = 0;
    } else {
      if (Status s = settle(false); !s) return s;
      if (max_idle_polls != 0 && !app.pending && ++idle >= max_idle_polls) return {};
    }
    if (app.should_quit) return {};
  }
}

Status run(ViewApp& app, const RunOptions& options) {
  auto emit = [&](std::string_view line) {
    if (options.debug) options.debug(line);
  };
  using std::chrono::duration_cast;
  if (app.debug_render)
    emit(fmt::format("[skav view] startup  index_load_ms={} page={}", app.index_load_ms, app.page_name));
  // The screen goes where standard output goes when that is the terminal;
  // with standard output redirected, to the terminal of standard input.
  const int out_fd = ::isatty(options.out_fd) ? options.out_fd : options.in_fd;
  auto guard = tui::TerminalGuard::enter(options.in_fd, out_fd, {.alternate_screen = true});
  if (!guard) return fail(std::move(guard.error()));
  tui::TtyBackend backend(options.in_fd, out_fd);
  tui::Terminal terminal(backend, app.color_level);
  Status result = event_loop(terminal, app);
  Status restored = (*guard)->restore();
  // A terminal that went away (its window closed) ends the viewer as a
  // quit does: nobody is left to read a complaint about it.
  if (backend.hung_up()) result = restored = {};
  if (app.debug_render) {
    if (app.debug_dropped != 0) emit(fmt::format("[skav view] ({} earlier debug lines dropped)", app.debug_dropped));
    for (const std::string& line : app.debug_lines) emit(line);
    app.debug_lines.clear();
    emit(fmt::format("[skav view] quit  uptime_s={} pages_visited={} nav_history_depth={}",
                     whole(duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - app.started_at)),
                     app.pages_visited, app.back_history.size()));
  }
  if (!restored) return restored;
  return result;
}

}  // namespace skav::view
