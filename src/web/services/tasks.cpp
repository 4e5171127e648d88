/*
 * Runs background jobs, each on a thread owned by its PeriodicTask handle. The spawn functions
 * wrap a job in such a handle, the constructor starts the loop, and dropping the handle stops it
 * and joins. The mutex covers the stop flag and the tick count, not the tick itself.
 */
#include "web/services/tasks.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "web/services/comments.hpp"

namespace skav::web {

namespace {

void emit(const TaskLog& log, std::string_view line) { log_line(log, line); }

}  // namespace

// The thread is the last member declared, so the lock, the flag and the count exist before run()
// touches them.
PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> tick)
    : interval_(interval), tick_(std::move(tick)), thread_([this] { run(); }) {}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that run() cannot test the flag, miss the wake-up and then sleep a
    // whole interval.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::uint64_t PeriodicTask::ticks() const {
  std::lock_guard lock(mu_);
  return ticks_;
}

void PeriodicTask::run() {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stop_) {
    ++ticks_;
    lock.unlock();
    try {
      tick_();
    } catch (...) {
      // A failing tick must not end the task.
    }
    lock.lock();
    // Counted from the planned time, not from the tick's end: with a 300 s interval, a first tick
    // of 700 s is followed by two at once, then one at 900 s.
    next += interval_;
    wake_.wait_until(lock, next, [this] { return stop_; });
  }
}

void comment_prune_job(const std::string& vault_root, const TaskLog& log) {
  auto removed = comments::prune_all(vault_root, comments::kDefaultMaxAgeSeconds);
  if (!removed) {
    emit(log, "comment prune error: " + removed.error().one_line());
    return;
  }
  if (*removed > 0) emit(log, fmt::format("comment prune: removed {} expired comments", *removed));
}

void comment_prune_tick(const std::shared_ptr<const std::string>& vault_root, const TaskLog& log) {
  try {
    comment_prune_job(*vault_root, log);
  } catch (...) {
    // Dropped: the next hour tries again.
  }
}

std::unique_ptr<PeriodicTask> spawn_comment_prune(std::shared_ptr<const std::string> vault_root, TaskLog log) {
  return std::make_unique<PeriodicTask>(
      kCommentPruneInterval, [root = std::move(vault_root), log = std::move(log)] { comment_prune_tick(root, log); });
}

std::unique_ptr<PeriodicTask> session_housekeeping(SessionPrune prune, std::chrono::milliseconds interval) {
  return std::make_unique<PeriodicTask>(interval, std::move(prune));
}

}  // namespace skav::web
