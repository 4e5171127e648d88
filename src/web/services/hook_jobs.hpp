// The lifecycle hooks the web server starts for its requests: `on-save`
// after a page is written through the page-save route and
// `on-access-request` after an access request is recorded. Each runs as a
// background job that the route does not wait for and whose outcome never
// changes the route's answer; the jobs go through one bounded queue, so a
// burst of saves cannot start an unbounded number of hook processes.
//
// Hooks are started directly, never through a shell, with skav's secrets
// stripped from their environment; each web event starts a fresh hook
// chain, so the hook sees SKAV_HOOK_DEPTH 1 whatever the server's own
// depth.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "config/hook_payload.hpp"
#include "user/profile.hpp"
#include "web/app_state.hpp"

namespace skav::web {

using HookLog = LogSink;

inline constexpr std::size_t kHookJobWorkers = 4;
inline constexpr std::size_t kHookJobQueueCapacity = 64;
inline constexpr std::string_view kHookQueueFullWarning = "warning: hook job queue full";

// At most `workers` jobs at a time and `capacity` waiting; a job that finds
// the queue full is dropped with kHookQueueFullWarning. Dropping the queue
// lets running jobs finish and drops the waiting ones.
class HookJobQueue {
 public:
  explicit HookJobQueue(std::size_t workers = kHookJobWorkers, std::size_t capacity = kHookJobQueueCapacity,
                        HookLog log = {});
  ~HookJobQueue();
  HookJobQueue(const HookJobQueue&) = delete;
  HookJobQueue& operator=(const HookJobQueue&) = delete;

  // False when the job was dropped.
  bool submit(std::function<void()> job);

 private:
  void work();

  std::size_t capacity_;
  HookLog log_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> waiting_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// The `user` member of a hook context for a stored profile: id and name,
// the effective role as its one role, never an agent or external.
config::HookUser hook_user(const user::UserProfile& profile, bool is_agent, const std::string& vault_root);

struct SaveHookInput {
  std::string vault_root;
  std::string theme;
  ScanFlags scan;
  std::string saved_file;  // relative to the vault root
  std::string saved_page;  // the file name without its extension
  std::optional<std::string> user_id;
  std::uint64_t content_length = 0;
};

// Runs the `on-save` hooks to completion on the calling thread: with none,
// nothing is scanned and nothing said; otherwise the context goes to each
// hook as one compact JSON line and every failure is one warning on `log`.
void run_save_hooks(const SaveHookInput& input, const HookLog& log = {});
inline void run_on_save_hook(const SaveHookInput& input, const HookLog& log = {}) { run_save_hooks(input, log); }

struct AccessRequestHookInput {
  std::string vault_root;
  std::string theme;
  std::string user_id;
  std::string user_name;
  std::string page;
  ScanFlags scan;
};

// The same for `on-access-request`, the context written pretty.
void run_access_request_hooks(const AccessRequestHookInput& input, const HookLog& log = {});

}  // namespace skav::web
