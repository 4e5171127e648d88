/*
 * Runs a flush's on-save hooks and queues such runs on one background thread. submit puts a job in
 * the queue; work takes jobs in order and calls run_flush_save_hooks, which scans the vault,
 * builds the payload and runs the hooks. mu_ guards the queue and both flags, and one condition
 * variable serves the worker and drain, so wake-ups go to all waiters.
 */
#include "collab/save_hooks.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "config/common.hpp"
#include "config/hook_payload.hpp"
#include "graph/link_graph.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "vault/vault.hpp"

namespace skav::collab {

namespace lc = hooks::lifecycle;

void run_flush_save_hooks(const FlushSaveHook& job, const LogSink& log) {
  const lc::LifecycleHookSet set = lc::discover_for_theme(job.vault_root, job.theme);
  if (lc::hooks_for_point(set, "on-save").empty()) return;

  scanner::ScanOptions options;
  options.exclude = job.exclude;
  options.include_hidden = job.include_hidden;
  auto files = vault::scan_vault(job.vault_root, options);
  if (!files) {
    log_line(log, "flush hook: scan error: " + files.error().one_line());
    return;
  }
  const graph::LinkGraph graph = graph::LinkGraph::build(*files, graph::build_target_map(*files));
  config::HookContext ctx =
      lc::build_context("on-save", job.vault_root, job.theme, config::kSkavVersion, *files, graph);
  config::HookSaved saved;
  saved.file = job.saved_file;
  saved.page = job.saved_page;
  saved.content_length = job.content_length;
  saved.is_external.value = false;
  (void)lc::set_on_save(ctx, std::move(saved), std::nullopt);
  auto text = json::to_pretty(ctx);
  if (!text) {
    log_line(log, "flush hook: json error: " + text.error().to_error().one_line());
    return;
  }
  // A flush starts a chain of its own: its hooks run at the depth of a
  // hook started at top level.
  lc::LifecycleEnv env{
      job.vault_root,
      job.theme,
      std::string(config::kSkavVersion),
      {{"SKAV_SAVED_FILE", job.saved_file}, {"SKAV_SAVED_PAGE", job.saved_page}, {"SKAV_HOOK_DEPTH", "0"}}};
  env.fresh_chain = true;
  for (const lc::LifecycleOutcome& o : lc::run_point(set, "on-save", *text, env, {.log = log})) {
    if (!o) {
      log_line(log, "warning: flush on-save hook error: " + o.error().one_line());
    } else if (!o->success()) {
      log_line(log, fmt::format("warning: flush on-save hook '{}' ({}) exited {}", o->hook, lc::to_string(o->source),
                                o->exit_code.value_or(-1)));
    }
  }
}

// The thread enters work() at once, so thread_ must stay the last member declared: the mutex,
// queue and flags have to be built before it.
SaveHookWorker::SaveHookWorker(LogSink log, std::size_t capacity)
    : log_(std::move(log)), capacity_(capacity), thread_([this] { work(); }) {}

SaveHookWorker::~SaveHookWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    waiting_.clear();
  }
  cv_.notify_all();
  // Joined without the lock, since the worker needs mu_ to come back from its job and see stop_.
  thread_.join();
}

bool SaveHookWorker::submit(FlushSaveHook job) {
  {
    std::lock_guard lock(mu_);
    // Only waiting jobs count: with capacity 64 and one running, 65 jobs can be held. Once stop_
    // is set, a job is refused as on a full queue.
    if (!stop_ && waiting_.size() < capacity_) {
      waiting_.push_back(std::move(job));
      cv_.notify_all();
      return true;
    }
  }
  log_line(log_, "warning: flush on-save hook queue full");
  return false;
}

void SaveHookWorker::drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stop_ || (waiting_.empty() && !busy_); });
}

void SaveHookWorker::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    FlushSaveHook job = std::move(waiting_.front());
    waiting_.pop_front();
    // Set under the same lock as the pop; otherwise drain could see an empty queue while this job
    // has yet to run.
    busy_ = true;
    lock.unlock();
    try {
      run_flush_save_hooks(job, log_);
    } catch (...) {
      // A failed run ends that run only.
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace skav::collab
