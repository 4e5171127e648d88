// The web server's periodic tasks: the hourly comment prune and the session
// housekeeping every 300 seconds. Each runs on a thread of its own: the
// first tick at once, then one per interval, until its handle is dropped
// (when the server shuts down); nothing else ever stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.hpp"

namespace skav::web {

// Where the tasks leave their lines; standard error when empty.
using TaskLog = LogSink;

inline constexpr std::chrono::seconds kCommentPruneInterval{3600};
inline constexpr std::chrono::seconds kSessionHousekeepingInterval{300};

// Runs `tick` now and then every `interval` on its own thread. A tick that
// throws is dropped and the next one comes as planned. Dropping the task
// waits for a running tick and then ends the thread.
class PeriodicTask {
 public:
  PeriodicTask(std::chrono::milliseconds interval, std::function<void()> tick);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Ticks begun so far.
  std::uint64_t ticks() const;

 private:
  void run();

  std::chrono::milliseconds interval_;
  std::function<void()> tick_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::uint64_t ticks_ = 0;
  std::thread thread_;
};

// One prune of every page's comments older than 30 days: "comment prune:
// removed <n> expired comments" when any went, "comment prune error: <e>"
// on a failure, nothing otherwise.
void comment_prune_job(const std::string& vault_root, const TaskLog& log = {});
// The body of each tick of the comment task; never throws.
void comment_prune_tick(const std::shared_ptr<const std::string>& vault_root, const TaskLog& log = {});
std::unique_ptr<PeriodicTask> spawn_comment_prune(std::shared_ptr<const std::string> vault_root, TaskLog log = {});

// The session store's prune of expired sessions, as the caller wires it
// (for the server: the store's prune at the current time).
using SessionPrune = std::function<void()>;
std::unique_ptr<PeriodicTask> session_housekeeping(SessionPrune prune,
                                                   std::chrono::milliseconds interval = kSessionHousekeepingInterval);

}  // namespace skav::web
