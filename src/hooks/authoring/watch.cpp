#include "hooks/authoring/watch.hpp"

#include <memory>

#include <fmt/format.h>

#include "watch/watcher.hpp"

namespace skav::hooks::authoring {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPass = 100ms;  // the longest wait of one pass, so the hook's diagnostics show promptly

struct Loop {
  const std::string& vault_root;
  std::string_view name;
  const WatchOptions& options;
  const WatchReport& report;
  const HookFile& hook;
  watch::Watcher& watcher;
  std::unique_ptr<persistent::PersistentHook> live;

  bool stopping() const { return options.stop && options.stop->load(); }

  void forward_stderr() {
    if (!live) return;
    if (std::string text = live->take_stderr(); !text.empty()) report(watch_event::Message{std::move(text)});
  }

  // After a change, waits until the file has been quiet for one debounce:
  // editors save in several steps (write a temporary, rename it over, or
  // truncate and write), and a restart in the middle would run a half
  // written program and miss the last step. False when the watch ended.
  bool settle() {
    auto quiet_until = Clock::now() + options.debounce;
    watch::Message m;
    while (!stopping()) {
      switch (watcher.messages().receive_until(quiet_until, m)) {
        case watch::Channel<watch::Message>::Wait::TimedOut: return true;
        case watch::Channel<watch::Message>::Wait::Closed: return false;
        case watch::Channel<watch::Message>::Wait::Got:
          if (m) quiet_until = Clock::now() + options.debounce;
          else report(watch_event::Message{fmt::format("[skav] watcher error: {}\n", m.error().message())});
          forward_stderr();
          break;
      }
    }
    return true;
  }

  // False when the new start failed.
  bool restart() {
    report(watch_event::Restarting{});
    forward_stderr();
    live.reset();
    auto spawned = spawn_hook(hook);
    if (!spawned) {
      report(watch_event::Message{fmt::format("[skav] respawn failed: {}\n", spawned.error().message())});
      return false;
    }
    live = std::move(*spawned);
    report(watch_event::Spawned{});
    return true;
  }

  void run() {
    std::uint64_t restarts = 0;
    const auto limit_reached = [&] { return options.max_restarts && restarts >= *options.max_restarts; };
    watch::Message m;
    while (!limit_reached() && !stopping()) {
      const auto got = watcher.messages().receive_for(kPass, m);
      forward_stderr();
      if (got == watch::Channel<watch::Message>::Wait::Closed) break;
      if (got == watch::Channel<watch::Message>::Wait::TimedOut) continue;
      if (!m) {
        report(watch_event::Message{fmt::format("[skav] watcher error: {}\n", m.error().message())});
        continue;
      }
      // Every kind the watcher reports is a change of the program file:
      // created, written, removed, renamed in or out, or dropped events.
      if (!settle() || stopping()) break;
      if (!restart()) break;
      ++restarts;
    }
    forward_stderr();
    report(watch_event::Stopped{});
    live.reset();
  }
};

}  // namespace

Status watch_loop(const std::string& vault_root, std::string_view name, const WatchOptions& options,
                  const WatchReport& report) {
  auto hook = find_hook(vault_root, name);
  if (!hook) return fail(std::move(hook.error()));

  // The hook's directory, narrowed to the program's own name: an editor
  // that saves by renaming a new file over the old one leaves a watch on
  // the old file looking at a file nobody will write again.
  const auto slash = hook->path.rfind('/');
  const std::string dir = hook->path.substr(0, slash);
  const std::string file = hook->path.substr(slash + 1);
  auto watcher = watch::Watcher::create(
      [file](std::string_view rel, const std::string&, bool is_dir) { return is_dir || rel != file; });
  if (!watcher) return fail(std::move(watcher.error()).context("constructing file watcher"));
  if (auto st = (*watcher)->start(dir); !st) return fail(std::move(st.error()).context("watching " + hook->path));

  auto spawned = spawn_hook(*hook);
  if (!spawned) return fail(std::move(spawned.error()));
  // The hook is only kept running, its start-up and diagnostics in view;
  // no page is sent to it (`hook test` runs its fixture).
  Loop loop{vault_root, name, options, report, *hook, **watcher, std::move(*spawned)};
  report(watch_event::Spawned{});
  loop.run();
  return {};
}

}  // namespace skav::hooks::authoring
