// The `on-save` hooks of a flush: one worker thread runs them for every
// flush in turn, so a burst of flushes queues hook runs rather than
// starting a thread each. With no `on-save` hook nothing is scanned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace skav::collab {

inline constexpr std::size_t kSaveHookQueueCapacity = 64;

struct FlushSaveHook {
  std::string vault_root;
  std::string theme;
  std::vector<std::string> exclude;
  bool include_hidden = false;
  std::string saved_file;  // relative to the vault root
  std::string saved_page;  // the page name after its last "/"
  std::uint64_t content_length = 0;
};

// Runs the hooks to completion on the calling thread; every problem is a
// line on `log`.
void run_flush_save_hooks(const FlushSaveHook& job, const LogSink& log);

class SaveHookWorker {
 public:
  explicit SaveHookWorker(LogSink log = {}, std::size_t capacity = kSaveHookQueueCapacity);
  ~SaveHookWorker();  // lets the running job finish, drops the waiting ones
  SaveHookWorker(const SaveHookWorker&) = delete;
  SaveHookWorker& operator=(const SaveHookWorker&) = delete;

  // False (with a warning) when the queue is full.
  bool submit(FlushSaveHook job);
  // For tests: waits until every submitted job has run.
  void drain();

 private:
  void work();

  LogSink log_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FlushSaveHook> waiting_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace skav::collab
