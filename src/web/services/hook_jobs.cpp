/*
 * Runs the lifecycle hooks of two web events and provides the bounded thread pool for background
 * jobs. Both events check their texts and then share one path: find the hooks, scan the vault,
 * build the context, let a callback add the event's own members, serialise, run and report. The
 * pool knows nothing of hooks and takes any callable; one mutex guards its waiting list and stop
 * flag. Scan and serialising errors end as log lines, since the run functions return nothing.
 */
#include "web/services/hook_jobs.hpp"

#include <ctime>

#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/time/time.hpp"
#include "config/common.hpp"
#include "graph/link_graph.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "vault/vault.hpp"

namespace skav::web {

namespace lc = hooks::lifecycle;

namespace {

constexpr std::string_view kDepthVariable = "SKAV_HOOK_DEPTH";

void emit(const HookLog& log, std::string_view line) { log_line(log, line); }

// Environment values are NUL-terminated strings, so a text with a NUL inside would reach a hook
// process cut short.
bool has_nul(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (t.find('\0') != std::string_view::npos) return true;
  return false;
}

// What both points share: the hooks, the scan and the context, then the
// run and its report. `fill` sets the point's members and gives its
// environment; `pretty` picks the context's layout.
void run_web_point(std::string_view point, const std::string& vault_root, const std::string& theme,
                   const ScanFlags& scan, const HookLog& log, bool pretty,
                   const std::function<lc::ExtraEnv(config::HookContext&)>& fill) {
  // Discovery comes before the scan, so an event without hooks never pays for reading the vault.
  const lc::LifecycleHookSet set = lc::discover_for_theme(vault_root, theme);
  if (lc::hooks_for_point(set, point).empty()) return;

  scanner::ScanOptions options;
  options.exclude = scan.exclude;
  options.include_hidden = scan.include_hidden;
  auto files = vault::scan_vault(vault_root, options);
  if (!files) {
    emit(log, std::string(point) + " hook: scan error: " + files.error().one_line());
    return;
  }
  const graph::LinkGraph graph = graph::LinkGraph::build(*files, graph::build_target_map(*files));
  config::HookContext ctx = lc::build_context(point, vault_root, theme, config::kSkavVersion, *files, graph);
  // The callback must run before the context is serialised, because it writes the event's members
  // into `ctx`; the variables it returns travel separately, in the run environment.
  lc::ExtraEnv env = fill(ctx);
  // A fresh chain at depth 0, whatever the server's own depth.
  for (auto& [name, value] : env)
    if (name == kDepthVariable) value = "0";

  Result<std::string> text = ctx.to_json();
  // The pretty text or its error replaces the compact result, so one check below covers both
  // layouts.
  if (pretty) {
    auto p = json::to_pretty(ctx);
    text = p ? Result<std::string>(std::move(*p)) : fail(p.error().to_error());
  }
  if (!text) {
    emit(log, std::string(point) + " hook: json error: " + text.error().one_line());
    return;
  }
  lc::LifecycleEnv run_env{vault_root, theme, std::string(config::kSkavVersion), std::move(env)};
  run_env.fresh_chain = true;
  const auto outcomes = lc::run_point(set, point, *text, run_env, {.log = log});
  lc::report_outcomes(point, outcomes, log);
}

std::optional<config::HookUser> profile_user(const std::string& vault_root, const std::string& user_id) {
  auto profile = user::load_profile(vault_root, user_id);
  // The first test catches a failed load, the second a profile that does not exist. Either way the
  // hook still runs, just without user details.
  if (!profile || !*profile) return std::nullopt;
  return hook_user(**profile, false, vault_root);
}

}  // namespace

HookJobQueue::HookJobQueue(std::size_t workers, std::size_t capacity, HookLog log)
    : capacity_(capacity), log_(std::move(log)) {
  // The threads start in the body, once the mutex, condition and queue exist, because work() uses
  // them at once.
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

HookJobQueue::~HookJobQueue() {
  {
    // The flag is set under the lock so that a worker between testing its condition and going to
    // sleep cannot miss the wake-up.
    std::lock_guard lock(mu_);
    stop_ = true;
    waiting_.clear();
  }
  ready_.notify_all();
  // The lock must be released by now, since workers need it to see the flag and leave. A job
  // already running is waited for, however long it takes.
  for (std::thread& t : workers_) t.join();
}

bool HookJobQueue::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Capacity counts waiting jobs only: with 4 workers busy and a capacity of 64, up to 68 jobs
    // are held, and the next one is refused.
    if (!stop_ && waiting_.size() < capacity_) {
      waiting_.push_back(std::move(job));
      ready_.notify_one();
      return true;
    }
  }
  // The warning is written after the lock is released, so a slow log does not hold up the workers.
  emit(log_, kHookQueueFullWarning);
  return false;
}

void HookJobQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    // Stopping wins over waiting work, so a worker woken by the destructor takes no further job.
    if (stop_) return;
    std::function<void()> job = std::move(waiting_.front());
    waiting_.pop_front();
    // The lock is dropped while the job runs; otherwise the workers would run one at a time and
    // submit() would block.
    lock.unlock();
    // An exception leaving a thread's function would end the whole process through std::terminate.
    try {
      job();
    } catch (...) {
      // A job's failure stays with the job.
    }
    lock.lock();
  }
}

config::HookUser hook_user(const user::UserProfile& profile, bool is_agent, const std::string& vault_root) {
  config::HookUser u;
  u.id = profile.id;
  u.name = profile.name;
  u.is_agent = is_agent;
  u.roles = {std::string(user::effective_role(profile, vault_root).as_str())};
  return u;
}

void run_save_hooks(const SaveHookInput& input, const HookLog& log) {
  // The temporary string from value_or lives until the condition is evaluated, so the view of it
  // stays valid. An absent user counts as empty text.
  if (has_nul({input.saved_file, input.saved_page, input.user_id.value_or("")})) {
    emit(log, "warning: on-save hook not run: the saved file's name holds a NUL character");
    return;
  }
  run_web_point("on-save", input.vault_root, input.theme, input.scan, log, false, [&](config::HookContext& ctx) {
    config::HookSaved saved;
    saved.file = input.saved_file;
    saved.page = input.saved_page;
    saved.content_length = input.content_length;
    saved.is_external = {.value = false, .said = true};
    std::optional<config::HookUser> u;
    if (input.user_id) u = profile_user(input.vault_root, *input.user_id);
    return lc::set_on_save(ctx, std::move(saved), std::move(u));
  });
}

void run_access_request_hooks(const AccessRequestHookInput& input, const HookLog& log) {
  if (has_nul({input.user_id, input.user_name, input.page})) {
    emit(log, "warning: on-access-request hook not run: the request holds a NUL character");
    return;
  }
  run_web_point(
      "on-access-request", input.vault_root, input.theme, input.scan, log, true, [&](config::HookContext& ctx) {
        config::HookAccessRequest request;
        request.user_id = input.user_id;
        request.user_name = input.user_name;
        request.page = input.page;
        request.requested_at = time::utc_timestamp(static_cast<std::int64_t>(std::time(nullptr)));
        return lc::set_on_access_request(ctx, std::move(request), profile_user(input.vault_root, input.user_id));
      });
}

}  // namespace skav::web
