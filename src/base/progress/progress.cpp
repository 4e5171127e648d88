#include "base/progress/progress.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace skav::progress {

SharedCounter::SharedCounter(const Callback& callback, std::string step, std::uint64_t total)
    : callback_(callback), step_(std::move(step)), total_(total) {}

void SharedCounter::tick() {
  // Without a reader the count is never read: the walk's threads need not
  // share its cache line a file each.
  if (!callback_) return;
  done_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(reporting_, std::try_to_lock);
  // The count as it stands now, not this tick's: a tick that took its
  // number before another thread reported would move the count back.
  if (lock.owns_lock()) callback_(Update{step_, done_.load(std::memory_order_relaxed), total_});
}

void SharedCounter::finish() {
  if (!callback_) return;
  std::lock_guard<std::mutex> lock(reporting_);
  callback_(Update{step_, done_.load(), total_});
}

TerminalLine::TerminalLine(Options options) : options_(std::move(options)) {}

TerminalLine::~TerminalLine() { finish(); }

TerminalLine::Clock::time_point TerminalLine::now() const { return options_.now ? options_.now() : Clock::now(); }

void TerminalLine::write(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(options_.fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // progress is never worth failing for
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TerminalLine::update(const Update& u) {
  const Clock::time_point t = now();
  if (u.step != step_) {
    // A new step starts its own delay; the old step's line goes.
    finish();
    step_ = std::string(u.step);
    step_start_ = t;
  }
  if (t - step_start_ < options_.delay) return;
  if (shown_ && t - last_draw_ < options_.interval && !(u.total != 0 && u.done >= u.total)) return;
  const std::string figures = u.total != 0 ? fmt::format("{}/{}", u.done, u.total) : fmt::format("{}", u.done);
  // Carriage return and erase-line: the line is drawn over itself.
  write(fmt::format("\r\x1b[K{}: {}", step_, figures));
  shown_ = true;
  last_draw_ = t;
}

void TerminalLine::finish() {
  if (shown_) write("\r\x1b[K");
  shown_ = false;
  step_.clear();
}

Callback TerminalLine::callback() {
  return [this](const Update& u) { update(u); };
}

}  // namespace skav::progress
